#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <filesystem>

#include "messages.h"
#include "target_run.h"

// The JSON report's pieces: what each TARGET's run read, found and wrote, in the names and
// codes scripts rely on.

// A path in the report: as text, and where the name is not valid UTF-8, its exact bytes too.
void put_path(QJsonObject& o, const std::filesystem::path& path);

// An input as the report names it: its path, size and SHA-256 (null where the transfer did
// not read it through as it is now).
QJsonObject file_entry(const std::filesystem::path& path, const ori::InputRecord* read_as);

// How an input was read for one TARGET: its size, how much of it from the start the
// fingerprint covers, and the fingerprint (ContentDigest), so that two TARGETs' readings can
// be told apart.
QJsonObject read_json(const ori::InputRecord& r);

// The codes of an outcome and of a message's kind.
QString outcome_code(Outcome::Kind kind);
QString kind_code(Message::Kind kind);

// The report's entry for one TARGET's run: `outcome` none for a TARGET refused before its run.
QJsonObject target_json(const std::filesystem::path& target, const Outcome* outcome, const QString& code,
                        const QJsonArray& boxes, const std::filesystem::path& out, bool dry_run);
