#pragma once
// Desktop notifications (org.freedesktop.Notifications on the session bus),
// for what a user must act on and would not see in the log.

#include <functional>
#include <string>
#include <vector>

namespace sorvel::platform {

/// A button on a notification: the program's command it runs, and its label.
struct NotificationAction {
    std::string command;
    std::string label;
};

/// Shows a notification from Sorvel, with `actions` where the notification
/// server shows buttons; where no server answers nothing is shown (say it
/// elsewhere too). Answers whether one was shown.
bool notify(const std::string& summary, const std::string& body, bool critical,
            const std::vector<NotificationAction>& actions = {});

/// The same, once per `cause` for the life of the process; answers whether
/// this call showed it.
bool notify_once(const std::string& cause, const std::string& summary, const std::string& body,
                 const std::vector<NotificationAction>& actions = {});

/// Where a picked action goes: `handler` gets its command, on the thread
/// that runs the default main context. Call it there, before the first
/// notification with actions; without it notifications carry no actions.
void on_notification_action(std::function<void(const std::string& command)> handler);

}  // namespace sorvel::platform
