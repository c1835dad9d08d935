#include "user_dialogs.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <memory>

std::vector<bool> table_rows(const QStringList& lines) {
    std::vector<bool> rows;
    rows.reserve(static_cast<std::size_t>(lines.size()));
    bool in_table = false;
    for (const QString& line : lines) {
        const bool sentence =
            !line.isEmpty() && line.front().isUpper() && line.endsWith(u'.') && line.contains(u' ');
        if (line.endsWith(u':')) {
            rows.push_back(false);
            in_table = true;
            continue;
        }
        if (line.isEmpty() || sentence) in_table = false;
        rows.push_back(line.startsWith(QStringLiteral("0x")) || in_table);
    }
    return rows;
}

namespace {

bool drawn_fixed_width(const QFont& font) {
    const QFontMetrics m(font);
    return m.horizontalAdvance(QChar(u'i')) == m.horizontalAdvance(QChar(u'W'));
}

// The system's fixed-width font; where it is missing (or stands in for a proportional one),
// the first fixed-width family found.
QFont table_font() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (drawn_fixed_width(font)) return font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("Courier New"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return font;
}

// The room the details take beside their text: the frame, the document's margins and a
// scroll bar.
int pane_chrome(const QTextEdit& edit) {
    return 2 * edit.frameWidth() + 2 * static_cast<int>(edit.document()->documentMargin()) +
           edit.style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
}

// Sizes the details pane as it is first shown, when the box around it has its size and its
// window frame: as wide as the details want and as tall as they are, within 90 % of the
// screen's available size. The box then grows around the pane; beyond that the pane scrolls.
class PaneFit : public QObject {
public:
    PaneFit(QMessageBox& box, QTextEdit& edit, int wanted_width)
        : QObject(&box), box_(box), edit_(edit), wanted_width_(wanted_width) {
        edit.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &edit_ && event->type() == QEvent::Show && !fitted_) {
            fitted_ = true;
            fit();
        }
        return false;
    }

private:
    void fit() {
        const QScreen* screen = box_.screen() != nullptr ? box_.screen() : QGuiApplication::primaryScreen();
        const QSize room = screen != nullptr ? screen->availableGeometry().size() : QSize(1024, 768);
        const QSize frame = box_.frameGeometry().size() - box_.size();
        const QMargins margins = box_.contentsMargins() + box_.layout()->contentsMargins();

        // Qt never makes a message box wider than its own limit: the screen up to 1024 px,
        // otherwise at most 1000 px.
        const int qt_limit = room.width() <= 1024 ? room.width() : std::min(room.width() - 480, 1000);
        const int box_width = std::min(room.width() * 9 / 10 - frame.width(), qt_limit);
        const int width = std::max(0, std::min(wanted_width_, box_width - margins.left() - margins.right()));
        edit_.setMinimumWidth(width);

        // Laid out at the narrowest the text can get (a vertical scroll bar shown), so the
        // height is never too small.
        const int frame_width = edit_.frameWidth();
        const int bar = edit_.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        wrap_rows_wider_than(width - 2 * frame_width - bar -
                             2 * static_cast<int>(edit_.document()->documentMargin()));
        const std::unique_ptr<QTextDocument> laid(edit_.document()->clone());
        laid->setTextWidth(width - 2 * frame_width - bar);
        int content = static_cast<int>(std::ceil(laid->size().height())) + 2 * frame_width;
        if (laid->idealWidth() > laid->textWidth()) content += bar;  // a table wider than the pane

        // The rest of the box: what it holds now, the gap above the pane and the line over it.
        int rest = box_.height() + frame.height();
        if (const auto* grid = qobject_cast<const QGridLayout*>(box_.layout())) rest += grid->verticalSpacing();
        if (const QWidget* holder = edit_.parentWidget(); holder != nullptr && holder->layout() != nullptr)
            rest += holder->layout()->sizeHint().height() - edit_.maximumHeight();
        const int lines = 5 * QFontMetrics(edit_.font()).lineSpacing();
        edit_.setFixedHeight(std::min(content, std::max(room.height() * 9 / 10 - rest, lines)));
        // The pane sits in a holder whose sizes the box's layout keeps: they are asked again
        // before the box takes its size.
        if (QWidget* holder = edit_.parentWidget()) {
            if (holder->layout() != nullptr) holder->layout()->invalidate();
            holder->updateGeometry();
        }
        // Grown where it stood, the box could reach past the screen's edge: once it has its
        // size, it is moved back on.
        QMetaObject::invokeMethod(&box_, [this] { keep_on_screen(); }, Qt::QueuedConnection);
    }

    // A row wider than the widest pane the screen allows (a range not placed, with its
    // reason) wraps rather than hiding its end: its further lines are indented under its
    // first, so the table still reads as one row a range.
    void wrap_rows_wider_than(int text_width) {
        QTextDocument* document = edit_.document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            QTextBlockFormat format = block.blockFormat();
            if (!format.nonBreakableLines()) continue;
            const QFontMetrics metrics(block.charFormat().font());
            if (metrics.horizontalAdvance(block.text()) <= text_width) continue;
            const qreal indent = 4 * metrics.horizontalAdvance(QChar(u' '));
            format.setNonBreakableLines(false);
            format.setLeftMargin(indent);
            format.setTextIndent(-indent);
            QTextCursor(block).setBlockFormat(format);
        }
    }

    void keep_on_screen() {
        const QScreen* screen = box_.screen();
        if (screen == nullptr) return;
        const QRect room = screen->availableGeometry();
        const QRect frame = box_.frameGeometry();
        const int x = std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width()));
        const int y = std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height()));
        if (QPoint(x, y) != frame.topLeft()) box_.move(x, y);
    }

    QMessageBox& box_;
    QTextEdit& edit_;
    int wanted_width_;
    bool fitted_ = false;
};

// The details read as a page: each sentence wraps at the pane's width, each table row keeps
// to one line in the fixed-width font. The text stays plain: it is inserted, never parsed, and
// copying gives its lines back as they came.
void set_as_page(QMessageBox& box, const QString& details) {
    auto* edit = box.findChild<QTextEdit*>();
    if (edit == nullptr) return;
    const QFont fixed = table_font();
    const QFont normal = box.font();
    edit->setFont(fixed);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);  // a long word is broken, not cut

    QTextBlockFormat row_block;
    row_block.setNonBreakableLines(true);
    QTextCharFormat row_chars;
    row_chars.setFont(fixed);
    const QTextBlockFormat sentence_block;
    QTextCharFormat sentence_chars;
    sentence_chars.setFont(normal);

    QTextDocument* document = edit->document();
    document->setUndoRedoEnabled(false);
    document->clear();
    QTextCursor cursor(document);
    const QStringList lines = details.split(u'\n');
    const std::vector<bool> rows = table_rows(lines);
    const QFontMetrics fixed_metrics(fixed);
    const QFontMetrics normal_metrics(normal);
    int widest_row = 0;
    int widest_sentence = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool row = rows[static_cast<std::size_t>(i)];
        const QTextBlockFormat& block = row ? row_block : sentence_block;
        const QTextCharFormat& chars = row ? row_chars : sentence_chars;
        if (i == 0) {
            cursor.setBlockFormat(block);
            cursor.setBlockCharFormat(chars);
        } else {
            cursor.insertBlock(block, chars);
        }
        cursor.insertText(lines[i], chars);
        if (row) widest_row = std::max(widest_row, fixed_metrics.horizontalAdvance(lines[i]));
        else widest_sentence = std::max(widest_sentence, normal_metrics.horizontalAdvance(lines[i]));
    }
    edit->moveCursor(QTextCursor::Start);

    // As wide as the longest line, sentence or row, as far as the screen allows; sentences
    // wrap beyond that.
    const int wanted = std::max(widest_row, widest_sentence) + pane_chrome(*edit);
    new PaneFit(box, *edit, wanted);
}

// Plain text always: file names and system messages could otherwise be read as markup.
void prepare(QMessageBox& box, const QString& details) {
    box.setTextFormat(Qt::PlainText);
    if (details.isEmpty()) return;
    box.setDetailedText(details);  // behind "Show Details..."
    set_as_page(box, details);
}

QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     const QString& details = QString()) {
    QMessageBox box(icon, title, text, buttons, parent);
    prepare(box, details);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QString QtDialogs::choose_file(QWidget* parent, const QString& filter, const QString& folder) {
#ifdef Q_OS_WIN
    // Explorer's own dialog: the address bar, Quick Access and network places users expect.
    const QFileDialog::Options options;
#else
    // Qt's dialog wears the application's dark theme; desktop portals would not.
    const QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
#endif
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter, nullptr, options);
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, details);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, details);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

bool QtDialogs::show_error_offering(QWidget* parent, const QString& title, const QString& text,
                                    const QString& details, const QString& action) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    prepare(box, details);
    QPushButton* offered = box.addButton(action, QMessageBox::AcceptRole);
    // OK stays the default and the answer to Escape: the offer is taken only by choice.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == offered;
}
