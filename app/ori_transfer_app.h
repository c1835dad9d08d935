#pragma once

#include <QMainWindow>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "transfer.h"
#include "user_dialogs.h"

// The maker's address, shown at the start of the window title.
inline constexpr char maker_web_address[] = "www.quorvel.com";

// The tool's only window: three buttons choose MOD, ORI and TARGET, the fourth
// carries the changes over and writes <target name>_patched.mod beside TARGET.
class OriTransferApp : public QMainWindow {
    Q_OBJECT

public:
    using TransferFunction = std::function<ori::TransferResult(
        const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&, ori::MessageBoxes&)>;

    using SaveFunction = std::function<void(const std::filesystem::path&, std::span<const std::uint8_t>)>;

    // The arguments exist for tests; by default the window uses Qt's dialogs, the real
    // engine and the real file writing.
    explicit OriTransferApp(std::unique_ptr<UserDialogs> dialogs = nullptr,
                            TransferFunction transfer = ori::analyse_and_patch, SaveFunction save = ori::save_bytes);

private:
    void build_ui();
    void pick_mod();
    void pick_ori();
    void pick_target();
    void run_transfer();

    // Writes the patched copy to `out` (`out_path` for the engine) and reports "Complete"
    // with `details`, or the failure.
    void save_and_report(const QString& out, const std::filesystem::path& out_path, ori::ByteImage patched,
                         std::uint64_t count, const QString& details);

    // Opens the file dialog; on a choice stores it in `field` and confirms it by name.
    void pick(std::optional<QString>& field, const QString& filter, const QString& title);

    std::unique_ptr<UserDialogs> dialogs_;
    TransferFunction transfer_;
    SaveFunction save_;
    std::optional<QString> mod_path;
    std::optional<QString> ori_path;
    std::optional<QString> target_path;
};
