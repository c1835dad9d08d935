#pragma once

#include <QMainWindow>
#include <QPushButton>
#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "show_in_folder.h"
#include "target_run.h"
#include "user_dialogs.h"
#include "user_settings.h"

class DropButton;
class QLabel;
class WindowWork;

// The maker's address, shown at the start of the window title.
inline constexpr char maker_web_address[] = "www.quorvel.com";

// The tool's only window: three buttons choose MOD, ORI and TARGET, the fourth
// carries the changes over and writes <target name>_patched.mod beside TARGET.
class OriTransferApp : public QMainWindow {
    Q_OBJECT

public:
    using TransferFunction = ::TransferFunction;
    using SaveFunction = ::SaveFunction;

    // The arguments exist for tests; by default the window uses Qt's dialogs, the real
    // engine, the real file writing and the desktop's file manager.
    explicit OriTransferApp(std::unique_ptr<UserDialogs> dialogs = nullptr,
                            TransferFunction transfer = nullptr, SaveFunction save = nullptr,
                            ShowInFolder show_in_folder = nullptr);
    ~OriTransferApp() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_ui();
    void pick_mod();
    void pick_ori();
    void pick_target();
    void drop_mod(const QString& path);
    void drop_ori(const QString& path);
    void drop_target(const QString& path);
    void run_transfer();

    // Opens the file dialog in the folder last used for its kind (`folder_key`: the pair's or
    // TARGET's); on a choice, takes it.
    void pick(std::optional<QString>& field, DropButton* button, const QString& filter, const QString& title,
              const QString& folder_key);
    // Stores `path` in `field`, shows it on `button` and the line of choices, remembers its
    // folder for its kind and confirms it by name.
    void choose(std::optional<QString>& field, DropButton* button, const QString& path, const QString& title,
                const QString& folder_key);
    void show_choices();
    [[nodiscard]] std::array<QPushButton*, 4> buttons() const;

    std::unique_ptr<UserDialogs> dialogs_;
    TransferFunction transfer_;  // none: the real engine
    SaveFunction save_;          // none: the real save
    ShowInFolder show_in_folder_;
    std::optional<QString> mod_path;
    std::optional<QString> ori_path;
    std::optional<QString> target_path;

    DropButton* mod_button_ = nullptr;
    DropButton* ori_button_ = nullptr;
    DropButton* target_button_ = nullptr;
    QPushButton* transfer_button_ = nullptr;
    QLabel* choices_ = nullptr;
    WindowWork* work_ = nullptr;  // while a transfer runs
    bool close_when_done_ = false;
};
