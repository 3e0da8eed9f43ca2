// Keeps the platform library non-empty while backends are added.
