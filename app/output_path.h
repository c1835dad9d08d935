#pragma once

#include <QString>

// Where the patched copy of `target_path` goes: the same folder, the file name without
// its extension, then "_patched.mod". A name whose only dots lead it has no extension.
QString patched_output_path(const QString& target_path);
