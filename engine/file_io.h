#pragma once

// Reading the inputs and saving the output, the program's only file access.
#include "atomic_save.h"
#include "file_error.h"
#include "file_state.h"
#include "input_file.h"
