#pragma once

class QApplication;

// Dark appearance with a dark-blue accent, for every window and dialog of the application.
// Call before any window exists.
void apply_dark_theme(QApplication& app);
