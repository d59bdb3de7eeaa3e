// Exported entry point; filled in with the application.
