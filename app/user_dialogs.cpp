#include "user_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QTextBoundaryFinder>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QTreeView>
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

#include "user_settings.h"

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

// A zero-width space: a place where a line may break, drawn as nothing.
constexpr char16_t break_opportunity = u'\u200B';

// The widest a message box's text may be: Qt's own limit for a box, on `box`'s screen.
int widest_box(const QWidget& box) {
    const QScreen* screen = box.screen() != nullptr ? box.screen() : QGuiApplication::primaryScreen();
    const int width = screen != nullptr ? screen->availableGeometry().width() : 1024;
    return width <= 1024 ? width : std::min(width - 480, 1000);
}

// `text` with a place to break after every character of each word (a run without blanks)
// wider than `room`: a name or path of no breaks otherwise runs past the box's edge and is
// cut off there. Only for showing: copied from the box, the text comes without them. A text
// that holds such a space of its own is left as it is, so that removing them gives it back.
QString breakable(const QString& text, const QFont& font, qreal room) {
    if (text.contains(QChar(break_opportunity))) return text;
    const QFontMetricsF metrics(font);
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && !text[end].isSpace()) ++end;
        const QString word = text.mid(start, end - start);
        if (metrics.horizontalAdvance(word) <= room) {
            out += word;
        } else {
            // Between characters as the user sees them: never inside a pair of surrogates or
            // between a letter and its marks.
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
            qsizetype from = 0;
            for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
                out += QStringView(word).mid(from, at - from);
                if (at < word.size()) out += QChar(break_opportunity);
                from = at;
            }
        }
        while (end < text.size() && text[end].isSpace()) out += text[end++];
        start = end;
    }
    return out;
}

// While `box` is open, what is copied from it (on Windows Ctrl+C copies the whole box; a
// style may let the text be selected) comes without the places to break that were added for
// showing it. Copied text is known by its lines with such places: each is part of the box's.
class CopiedWhole : public QObject {
public:
    explicit CopiedWhole(QMessageBox& box) : QObject(&box) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        connect(clipboard, &QClipboard::dataChanged, this, [clipboard, &box] {
            QString text = clipboard->text();
            if (!text.contains(QChar(break_opportunity))) return;
            for (const QString& line : text.split(u'\n'))
                if (line.contains(QChar(break_opportunity)) && !box.text().contains(line)) return;
            clipboard->setText(text.remove(QChar(break_opportunity)));
        });
    }
};

// Moves `box` back onto its screen where it reaches past an edge.
void move_onto_screen(QWidget& box) {
    const QScreen* screen = box.screen();
    if (screen == nullptr) return;
    const QRect room = screen->availableGeometry();
    const QRect frame = box.frameGeometry();
    const int x = std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width()));
    const int y = std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != frame.topLeft()) box.move(x, y);
}

// Qt places a box before a wrapped label has taken its height: on a small screen the box
// then ends past the screen's edge. Once shown with its size, it is moved back on.
class StaysOnScreen : public QObject {
public:
    explicit StaysOnScreen(QMessageBox& box) : QObject(&box), box_(box) { box.installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &box_ && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
            move_onto_screen(box_);
        return false;
    }

private:
    QMessageBox& box_;
};

// Plain text always: file names and system messages could otherwise be read as markup. A
// name or path too long for the widest box gets places to break: half that width is more
// than any word that fits the box needs.
void prepare(QMessageBox& box, const Details& details) {
    box.setTextFormat(Qt::PlainText);
    new StaysOnScreen(box);
    const QString shown = breakable(box.text(), box.font(), widest_box(box) / 2.0);
    if (shown != box.text()) {
        box.setText(shown);
        new CopiedWhole(box);
    }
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

QSize default_file_dialog_size(const QWidget* parent) {
    const QScreen* screen = parent != nullptr && parent->screen() != nullptr ? parent->screen()
                                                                             : QGuiApplication::primaryScreen();
    const QSize room = screen != nullptr ? screen->availableGeometry().size() : QSize(1024, 768);
    // The side bar, a name of 60 characters, a size, a type and a date with its time.
    const QFontMetrics m(parent != nullptr ? parent->font() : QApplication::font());
    const QSize wanted(m.averageCharWidth() * 130, m.lineSpacing() * 30);
    return wanted.boundedTo(room * 9 / 10);
}

#ifndef Q_OS_WIN
namespace {

const QString file_dialog_size_key = QStringLiteral("file_dialog_size");

// Once the folder's files are listed, the columns of sizes, types and dates take the width
// their longest entry needs and the names what is left, at least their longest: a name
// longer than the view scrolls sideways rather than being cut.
void fit_columns(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (view == nullptr) return;
    for (int column = 0; column < view->header()->count(); ++column) view->resizeColumnToContents(column);
    int others = 0;
    for (int column = 1; column < view->header()->count(); ++column) others += view->header()->sectionSize(column);
    view->header()->setStretchLastSection(false);
    view->setColumnWidth(0, std::max(view->header()->sectionSize(0), view->viewport()->width() - others));
}

}  // namespace
#endif

QString QtDialogs::choose_file(QWidget* parent, const QString& filter, const QString& folder) {
#ifdef Q_OS_WIN
    // Explorer's own dialog: the address bar, Quick Access and network places users expect;
    // Windows keeps its size.
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter);
#else
    // Qt's dialog wears the application's dark theme; desktop portals would not.
    QFileDialog dialog(parent, QString(), folder, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setViewMode(QFileDialog::Detail);
    const QSize saved = user_settings().value(file_dialog_size_key).toSize();
    const QSize room = dialog.screen() != nullptr ? dialog.screen()->availableGeometry().size() : QSize(1024, 768);
    dialog.resize(saved.isValid() ? saved.boundedTo(room) : default_file_dialog_size(parent));
    if (auto* model = dialog.findChild<QFileSystemModel*>()) {
        QObject::connect(model, &QFileSystemModel::directoryLoaded, &dialog, [&dialog] { fit_columns(dialog); });
    }
    const bool chosen = dialog.exec() == QDialog::Accepted;
    user_settings().setValue(file_dialog_size_key, dialog.size());
    return chosen && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().constFirst() : QString();
#endif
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

bool QtDialogs::show_info_offering(QWidget* parent, const QString& title, const QString& text, const QString& note,
                                   const Details& details, const QString& action) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    prepare(box, details);
    if (!note.isEmpty()) {
        box.setInformativeText(note);
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    QPushButton* offered = box.addButton(action, QMessageBox::AcceptRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == offered;
}
