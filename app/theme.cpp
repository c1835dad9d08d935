/*
 * Gives the whole application its look in three layers: the Fusion style, a dark palette, then a
 * style sheet that overrides the palette where its rules apply. Some sheet rules depend on names
 * set elsewhere: the "dropTarget" property that DropButton switches, and the object names
 * "chosenFiles" and "selectionFrame" that the window assigns.
 */
#include "theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

void apply_dark_theme(QApplication& app) {
    // Fusion draws the same on every platform and honours the palette fully.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    const QColor window(0x24, 0x24, 0x24);
    const QColor surface(0x2b, 0x2b, 0x2b);
    const QColor base(0x1d, 0x1d, 0x1d);
    const QColor text(0xdc, 0xe4, 0xee);
    // The style sheet below repeats this colour as #1f538d, and likewise surface, text and dimmed,
    // so a change here needs the same change there.
    const QColor accent(0x1f, 0x53, 0x8d);
    const QColor dimmed(0x80, 0x80, 0x80);

    // Setting a colour without naming a group writes it for the active, inactive and disabled
    // states alike.
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, surface);
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dimmed);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, accent);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x5e, 0xa3, 0xe6));
    // These shades run from light to dark, 0x3a, 0x33, 0x2f, 0x18, then black, so edges drawn from
    // them stay subdued on the dark window.
    p.setColor(QPalette::Light, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::Midlight, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::Mid, QColor(0x2f, 0x2f, 0x2f));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    p.setColor(QPalette::Shadow, Qt::black);
    // Comes after the general colours, which would otherwise overwrite these disabled ones.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, dimmed);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, surface);
    app.setPalette(p);

    // Rounded dark-blue buttons that lighten under the pointer, and the rounded panel
    // that holds the three selection buttons.
    app.setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #1f538d; color: #ffffff; border: none; border-radius: 6px;"
        " padding: 4px 14px; }"
        "QPushButton:hover { background-color: #2b6cb3; }"
        "QPushButton:pressed { background-color: #163e6b; }"
        "QPushButton:focus { border: 1px solid #8fb8e8; }"
        "QPushButton:disabled { background-color: #3a3a3a; color: #808080; }"
        "QPushButton[dropTarget=\"true\"] { background-color: #2b6cb3; border: 2px dashed #dce4ee; }"
        "QLabel#chosenFiles { color: #9aa6b4; font-size: 12px; }"
        "QFrame#selectionFrame { background-color: #2b2b2b; border-radius: 12px; }"));
}
