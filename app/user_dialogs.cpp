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

namespace {

bool drawn_fixed_width(const QFont& font) {
    const QFontMetricsF m(font);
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

// Marks a table row's block, so a row keeps its kind when its wrapping is decided again.
constexpr int row_property = QTextFormat::UserProperty;

bool is_row(const QTextBlock& block) { return block.blockFormat().boolProperty(row_property); }

// The widest line of `document` with every line kept whole, as its own layout measures it:
// fractional advances, fallback fonts for missing glyphs and the document's margins. Integer
// metrics of the raw text can differ from that by a few pixels either way.
qreal unwrapped_width(const QTextDocument& document) {
    const std::unique_ptr<QTextDocument> laid(document.clone());
    for (QTextBlock block = laid->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        format.setNonBreakableLines(true);
        QTextCursor(block).setBlockFormat(format);
    }
    laid->size();
    return laid->idealWidth();
}

// Sizes the details pane as it is first shown, when the box around it has its size and its
// window frame: as wide as the details want and as tall as they are, within 90 % of the
// screen's available size. The box then grows around the pane; beyond that the pane scrolls.
class PaneFit : public QObject {
public:
    PaneFit(QMessageBox& box, QTextEdit& edit) : QObject(&box), box_(box), edit_(edit) {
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
        const int frame_width = edit_.frameWidth();
        const int bar = edit_.style()->pixelMetric(QStyle::PM_ScrollBarExtent);

        // As wide as the longest line, sentence or row, with room for a scroll bar, as far as
        // the screen allows; beyond that sentences wrap, and so do rows too wide for any pane.
        // Qt never makes a message box wider than its own limit: the screen up to 1024 px,
        // otherwise at most 1000 px.
        const int wanted = static_cast<int>(std::ceil(unwrapped_width(*edit_.document()))) + 2 * frame_width + bar;
        const int qt_limit = room.width() <= 1024 ? room.width() : std::min(room.width() - 480, 1000);
        const int box_width = std::min(room.width() * 9 / 10 - frame.width(), qt_limit);
        const int width = std::max(0, std::min(wanted, box_width - margins.left() - margins.right()));
        edit_.setMinimumWidth(width);

        // The rest of the box: what it holds now, the gap above the pane and the line over it.
        int rest = box_.height() + frame.height();
        if (const auto* grid = qobject_cast<const QGridLayout*>(box_.layout())) rest += grid->verticalSpacing();
        if (const QWidget* holder = edit_.parentWidget(); holder != nullptr && holder->layout() != nullptr)
            rest += holder->layout()->sizeHint().height() - edit_.maximumHeight();
        const int most = std::max(room.height() * 9 / 10 - rest, five_lines());

        // Laid out without a vertical scroll bar first; only details taller than the pane may
        // be get one, and are laid out again in the narrower width it leaves. Every row too
        // wide wraps, so no horizontal bar is ever needed. Both are turned off where not
        // needed: shown for a moment while the box takes its size, a bar would take the room
        // the details were fitted to and keep itself (and the other) shown.
        int content = lay_out(width - 2 * frame_width) + 2 * frame_width;
        const bool scrolls = content > most;
        if (scrolls) content = lay_out(width - 2 * frame_width - bar) + 2 * frame_width;
        edit_.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        edit_.setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        edit_.setFixedHeight(std::min(content, most));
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

    // Five lines as the pane lays them out (a fallback font can make a line taller than the
    // pane's own font says).
    int five_lines() const {
        const std::unique_ptr<QTextDocument> laid(edit_.document()->clone());
        laid->setTextWidth(-1);
        laid->size();
        qreal line = QFontMetricsF(edit_.font()).lineSpacing();
        for (QTextBlock block = laid->begin(); block.isValid(); block = block.next())
            if (block.layout() != nullptr && block.layout()->lineCount() > 0)
                line = std::max(line, block.layout()->lineAt(0).height());
        return static_cast<int>(std::ceil(5 * line));
    }

    // Lays the details out at `text_width`, the width the document gets inside the pane, and
    // gives their height. A row wider than that (a range not placed, with its reason) wraps
    // rather than hiding its end: its further lines are indented under its first, so the
    // table still reads as one row a range. Whether a row fits is the layout's own answer.
    int lay_out(int text_width) {
        QTextDocument* document = edit_.document();
        // Each row once more on one line, measured at the width it would get.
        const std::unique_ptr<QTextDocument> trial(document->clone());
        for (QTextBlock block = trial->begin(); block.isValid(); block = block.next()) {
            if (is_row(block)) QTextCursor(block).setBlockFormat(row_format(block.blockFormat(), true, 0));
        }
        trial->setTextWidth(text_width);
        trial->size();  // laid out now, not when first drawn
        const qreal margins = 2 * trial->documentMargin();
        QTextBlock in_trial = trial->begin();
        for (QTextBlock block = document->begin(); block.isValid() && in_trial.isValid();
             block = block.next(), in_trial = in_trial.next()) {
            if (!is_row(block)) continue;
            const bool fits = in_trial.layout()->lineAt(0).naturalTextWidth() + margins <= text_width;
            const qreal indent = 4 * QFontMetricsF(block.charFormat().font()).horizontalAdvance(QChar(u' '));
            QTextCursor(block).setBlockFormat(row_format(block.blockFormat(), fits, indent));
        }
        const std::unique_ptr<QTextDocument> laid(document->clone());
        laid->setTextWidth(text_width);
        return static_cast<int>(std::ceil(laid->size().height()));
    }

    // A row kept to one line, or wrapped with its further lines `indent` in.
    static QTextBlockFormat row_format(QTextBlockFormat format, bool one_line, qreal indent) {
        format.setNonBreakableLines(one_line);
        format.setLeftMargin(one_line ? 0 : indent);
        format.setTextIndent(one_line ? 0 : -indent);
        return format;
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
    bool fitted_ = false;
};

// The details read as a page: each sentence wraps at the pane's width, each table row (as
// the details tag it where they are made) keeps to one line in the fixed-width font. The
// text stays plain: it is inserted, never parsed, and copying gives its lines back as they
// came.
void set_as_page(QMessageBox& box, const Details& details) {
    auto* edit = box.findChild<QTextEdit*>();
    if (edit == nullptr) return;
    const QFont fixed = table_font();
    const QFont normal = box.font();
    edit->setFont(fixed);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);  // a long word is broken, not cut

    QTextBlockFormat row_block;
    row_block.setNonBreakableLines(true);
    row_block.setProperty(row_property, true);
    QTextCharFormat row_chars;
    row_chars.setFont(fixed);
    const QTextBlockFormat sentence_block;
    QTextCharFormat sentence_chars;
    sentence_chars.setFont(normal);

    QTextDocument* document = edit->document();
    document->setUndoRedoEnabled(false);
    document->clear();
    QTextCursor cursor(document);
    const QStringList lines = details.text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool row = details.is_row(i);
        const QTextBlockFormat& block = row ? row_block : sentence_block;
        const QTextCharFormat& chars = row ? row_chars : sentence_chars;
        if (i == 0) {
            cursor.setBlockFormat(block);
            cursor.setBlockCharFormat(chars);
        } else {
            cursor.insertBlock(block, chars);
        }
        cursor.insertText(lines[i], chars);
    }
    edit->moveCursor(QTextCursor::Start);
    new PaneFit(box, *edit);
}

// Plain text always: file names and system messages could otherwise be read as markup.
void prepare(QMessageBox& box, const Details& details) {
    box.setTextFormat(Qt::PlainText);
    if (details.text.isEmpty()) return;
    box.setDetailedText(details.text);  // behind "Show Details..."
    set_as_page(box, details);
}

QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     const Details& details = {}) {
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

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text, const Details& details) {
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, details);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text, const Details& details) {
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, details);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

bool QtDialogs::show_error_offering(QWidget* parent, const QString& title, const QString& text,
                                    const Details& details, const QString& action) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    prepare(box, details);
    QPushButton* offered = box.addButton(action, QMessageBox::AcceptRole);
    // OK stays the default and the answer to Escape: the offer is taken only by choice.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == offered;
}
