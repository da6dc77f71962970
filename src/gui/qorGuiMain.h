#pragma once
// The program's way into its window: the settings, the session controller
// with the real dispatcher service, and the login window; runs the event
// loop until the program ends.

class QApplication;

// Returns the exit status of pcApp.exec().
int RunLoginWindow(QApplication& pcApp);
