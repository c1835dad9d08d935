#pragma once

#include <QSettings>
#include <QString>

// Where the user's settings are kept: organisation and application.
inline constexpr char16_t settings_organisation[] = u"Quorvel";
inline constexpr char16_t settings_application[] = u"TRAMVEX ORI Change Transfer";

// The user's settings: the folders the file dialogs open in and the dialog's size.
inline QSettings user_settings() {
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, QString::fromUtf16(settings_organisation),
                     QString::fromUtf16(settings_application));
}
