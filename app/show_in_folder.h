#pragma once

#include <QString>

#include <functional>

// Opens the file manager at a file, the file selected where the platform allows. The window
// takes one of these, so tests can see which file would be shown without starting anything.
using ShowInFolder = std::function<void(const QString& file)>;

// The desktop's own: Explorer with the file selected on Windows; elsewhere the file manager
// through the desktop's standard interface for it (the file selected), or, where no file
// manager offers that, the folder opened as the desktop opens folders.
void show_in_file_manager(const QString& file);
