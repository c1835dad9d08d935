#pragma once

#include <QString>

#include <filesystem>
#include <vector>

#include "messages.h"

// The files a run writes must be one each: two TARGETs that are one file, two outputs or a
// report at one place, found by where a save would land rather than by the paths' text.

// Why the report cannot be saved at `path`, checked before any work: empty when it can.
QString report_refusal(const std::filesystem::path& path, const std::vector<std::filesystem::path>& inputs,
                       const std::vector<std::filesystem::path>& outs);

// Why a TARGET is refused before its transfer, where it is.
enum class Clash { none, same_target, same_output };

// For each TARGET (with its output in `outs`), whether it clashes with another.
std::vector<Clash> clashes(const std::vector<std::filesystem::path>& targets,
                           const std::vector<std::filesystem::path>& outs);

// The line said for a TARGET refused for a clash.
Message clash_message(Clash clash, const QString& target, const QString& out);
