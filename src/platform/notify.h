#pragma once
// Desktop notifications (org.freedesktop.Notifications on the session bus),
// for what a user must act on and would not see in the log.

#include <string>

namespace sorvel::platform {

/// Shows a notification from Sorvel; where no notification server answers
/// nothing is shown (say it elsewhere too). Answers whether one was shown.
bool notify(const std::string& summary, const std::string& body, bool critical);

/// The same, once per `cause` for the life of the process; answers whether
/// this call showed it.
bool notify_once(const std::string& cause, const std::string& summary, const std::string& body);

}  // namespace sorvel::platform
