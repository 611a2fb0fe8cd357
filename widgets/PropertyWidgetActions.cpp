// PropertyWidget: what its controls do. Pin, unpin and collapse work through the view
// that holds the widget; Set, Reset and switch presses go to the bus through the
// model's change senders, whose answers come back as ordinary updates; Save writes a
// received BLOB; "..." chooses a path; the graph's buttons zoom and switch it. Every
// dialog is window-modal and opened with open(), so no action runs a nested event
// loop. Main thread.
#include "PropertyWidget.h"

#include "ElidedLabel.h"
#include "FieldBackground.h"
#include "FileOrDirectoryDialog.h"
#include "GraphView.h"
#include "ItemValues.h"
#include "NumberText.h"
#include "PropertyWidgetHost.h"
#include "StatusIcon.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>
#include <QToolButton>

using namespace widgets;

namespace {

const QString kGuiderStats = QStringLiteral("AGENT_GUIDER_STATS");
const QString kMountCoordinates = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");

// The text of a one-line or multi-line text field; none for other controls.
std::optional<QString> textOf(const QWidget *control)
{
    if (const auto *field = qobject_cast<const QLineEdit *>(control))
        return field->text();
    if (const auto *script = qobject_cast<const QPlainTextEdit *>(control))
        return script->toPlainText();
    return std::nullopt;
}

void setTextOf(QWidget *control, const QString &text)
{
    if (auto *field = qobject_cast<QLineEdit *>(control)) {
        field->setText(text);
    } else if (auto *script = qobject_cast<QPlainTextEdit *>(control)) {
        const QSignalBlocker quiet(script); // not the user's edit
        script->setPlainText(text);
    }
}

// An edit waiting for Set: orange, or red with the reason in the tool tip when its text
// does not read; none gives the field back to the bus (the text background).
void markEdit(QWidget *field, const std::optional<QString> &why)
{
    if (!why)
        setFieldBackground(field, Bg::Text);
    else
        setFieldBackground(field, why->isEmpty() ? Bg::Orange : Bg::Red);
    field->setToolTip(why.value_or(QString()));
}

// The format of a file sent as a BLOB: its name's extension with the point (".fits"),
// empty when the name has none. Points in folder names do not count.
QString formatOfPath(const QString &path)
{
    const QString fileName = path.section(u'/', -1);
    const qsizetype point = fileName.lastIndexOf(u'.');
    return point < 0 ? QString() : fileName.sliced(point);
}

} // namespace

void PropertyWidget::pinAction()
{
    if (!propertiesView || propertiesView->isLocked() || !property || !dashboardView)
        return;
    auto *copy = new PropertyWidget(dashboardView, ostrax, name, nullptr);
    // Added before it is built, so its column rule sees the dashboard.
    dashboardView->addWidget(copy);
    copy->buildControls(property);
    dashboardView->layoutWidgets();
}

void PropertyWidget::unpinAction()
{
    if (!propertiesView || propertiesView->isLocked())
        return;
    PropertyWidgetHost *view = propertiesView;
    view->removeWidget(this);
    view->layoutWidgets();
}

void PropertyWidget::collapseAction()
{
    // The disclosure has already toggled: on asks to expand.
    const bool expand = button1->isChecked();
    const double h = expand ? height : HEIGHT;
    QSizeF size = frameSizeF();
    size.setHeight(h);
    setFrameSize(size);
    moveHeader(h);
    const QList<QWidget *> children = contentView()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        if (child != stateIcon && child != titleField && child != button1 && child != button2)
            child->setVisible(expand);
    }
    if (propertiesView)
        propertiesView->layoutWidgets();
}

void PropertyWidget::controlTextDidChange(QWidget *field)
{
    flagPendingEdit(field);
}

void PropertyWidget::flagPendingEdit(QWidget *field)
{
    if (!property || !field)
        return;
    if (property->type() == OSTRAX_TYPE_TEXT) {
        if (std::find(values.cbegin(), values.cend(), field) != values.cend())
            setFieldBackground(field, Bg::Orange);
        return;
    }
    for (auto it = targets.cbegin(); it != targets.cend(); ++it) {
        if (it.value() != field)
            continue;
        // Told at once while typing, so a slip shows before Set refuses it.
        const auto item = numberItem(*property, it.key());
        QString why;
        const bool reads = !item || readNumberText(it.value()->text(), numberFormat(*item), &why);
        markEdit(it.value(), reads ? QString() : why);
        return;
    }
}

bool PropertyWidget::setPendingTarget(const QString &itemName, const QString &text)
{
    QLineEdit *target = targets.value(itemName);
    if (!property || !target || target->parentWidget() != contentView())
        return false;
    target->setText(text);
    flagPendingEdit(target);
    return true;
}

void PropertyWidget::setAction()
{
    if (QWidget *focused = window()->focusWidget())
        focused->clearFocus();
    if (property && ostrax) {
        const OSTRAX::Property &p = *property;
        // Names in the framework's order; controls of an earlier build are gone.
        const auto control = [this](const QString &itemName) -> QWidget * {
            QWidget *c = values.value(itemName);
            return c && c->parentWidget() == contentView() ? c : nullptr;
        };
        switch (p.type()) {
        case OSTRAX_TYPE_TEXT: {
            QMap<QString, QString> texts;
            for (const QString &itemName : p.itemNames) {
                if (const std::optional<QString> text = textOf(control(itemName)))
                    texts.insert(itemName, *text);
            }
            ostrax->changeTextItems(property, texts);
            break;
        }
        case OSTRAX_TYPE_NUMBER: {
            QMap<QString, double> numbers;
            QStringList refused;
            for (const QString &itemName : p.itemNames) {
                const auto item = numberItem(p, itemName);
                QLineEdit *target = targets.value(itemName);
                if (!item || !target || target->parentWidget() != contentView())
                    continue;
                QString why;
                if (const std::optional<double> value = readNumberText(target->text(), numberFormat(*item), &why)) {
                    numbers.insert(itemName, *value);
                    continue;
                }
                markEdit(target, why);
                const QString label = item->description().isEmpty() ? itemName : item->description();
                refused.append(QStringLiteral("%1 \"%2\" does not read (%3)").arg(label, target->text(), why));
            }
            if (!refused.isEmpty()) {
                // All or nothing: a mount given a new RA with its old DEC still goes to
                // the wrong place. The user's text stays for mending.
                for (const QString &reason : std::as_const(refused)) {
                    ostrax->log(QStringLiteral("%1 @ %2 not sent: %3").arg(p.description(), p.device->name, reason),
                                LogColor::SystemRed, false);
                }
                return;
            }
            ostrax->changeNumberItems(property, numbers);
            break;
        }
        case OSTRAX_TYPE_BLOB: {
            if (p.itemNames.isEmpty())
                break;
            const QString itemName = p.itemNames.first();
            auto *pathField = qobject_cast<QLineEdit *>(control(itemName));
            if (!pathField)
                break;
            const QString path = pathField->text();
            QFile file(path);
            if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
                break;
            const QByteArray bytes = file.readAll();
            if (file.error() != QFileDevice::NoError)
                break;
            ostrax->changeBLOBItems(property, {{itemName, bytes}}, {{itemName, formatOfPath(path)}});
            setFieldBackground(pathField, Bg::Text);
            break;
        }
        default:
            break;
        }
    }
    // The fields show the values as they stand until the bus answers with an update.
    resetAction();
}

void PropertyWidget::resetAction()
{
    if (QWidget *focused = window()->focusWidget())
        focused->clearFocus();
    if (!property)
        return;
    const OSTRAX::Property &p = *property;
    if (p.name == kGuiderStats) {
        // The graph shows the empty history at its next drawing.
        if (graphView)
            graphView->clearHistory();
        return;
    }
    switch (p.type()) {
    case OSTRAX_TYPE_TEXT:
        for (const QString &itemName : p.itemNames) {
            const OSTRAX::ItemPtr item = p.items.value(itemName);
            QWidget *field = values.value(itemName);
            if (!item || !textOf(field))
                continue;
            setTextOf(field, textValue(*item));
            markEdit(field, std::nullopt);
        }
        break;
    case OSTRAX_TYPE_BLOB:
        if (!p.itemNames.isEmpty()) {
            if (auto *pathField = qobject_cast<QLineEdit *>(values.value(p.itemNames.first()))) {
                pathField->clear();
                setFieldBackground(pathField, Bg::Text);
            }
        }
        break;
    case OSTRAX_TYPE_NUMBER:
        for (const QString &itemName : p.itemNames) {
            const auto item = numberItem(p, itemName);
            QLineEdit *target = targets.value(itemName);
            if (!item || !target)
                continue;
            // The value, not the target: Reset returns to where the device is.
            setNumberText(target, numberValue(*item), numberFormat(*item));
            markEdit(target, std::nullopt);
        }
        break;
    default:
        break;
    }
}

void PropertyWidget::switchAction(QAbstractButton *sender)
{
    if (!property || !sender || std::find(values.cbegin(), values.cend(), sender) == values.cend())
        return;
    sendSwitch(sender);
}

void PropertyWidget::sendSwitch(QAbstractButton *button)
{
    if (!property || !ostrax)
        return;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.value() == button) {
            // The button has toggled already: ask for the state the user sees. A
            // one-of-many property answers with the states of all its switches.
            ostrax->changeSwitchItem(property, it.key(), button->isChecked());
            return;
        }
    }
}

void PropertyWidget::saveAction()
{
    if (!property || !isInWindow())
        return;
    // The data is taken now, so a frame arriving while a dialog is open does not
    // replace the one the user asked to save.
    for (const OSTRAX::ItemPtr &item : std::as_const(property->items)) {
        const auto blob = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(item);
        if (!blob)
            continue;
        std::optional<QByteArray> data = blob->blobData();
        if (!data)
            continue;
        const QString extension = blob->fileExtension();
        m_pendingSaves.push_back({std::move(*data), extension.section(u'.', -1)});
    }
    openNextSave();
}

void PropertyWidget::openNextSave()
{
    if (m_saveOpen || m_pendingSaves.empty())
        return;
    m_saveOpen = true;
    PendingSave save = std::move(m_pendingSaves.front());
    m_pendingSaves.pop_front();

    auto *dialog = new QFileDialog(this);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!save.type.isEmpty()) {
        dialog->setNameFilters({save.type + QStringLiteral(" (*.") + save.type + u')', QStringLiteral("All files (*)")});
        dialog->setDefaultSuffix(save.type);
    }
    connect(dialog, &QFileDialog::fileSelected, this, [this, data = save.data](const QString &path) {
        QSaveFile file(path);
        // Written whole or not at all: a failed save never leaves half a frame behind.
        if (file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit())
            return;
        if (ostrax)
            ostrax->log(QStringLiteral("Failed to save %1: %2").arg(path, file.errorString()), LogColor::SystemRed,
                        false);
    });
    connect(dialog, &QDialog::finished, this, [this] {
        m_saveOpen = false;
        // After this dialog has closed, so the next one is modal on its own.
        QTimer::singleShot(0, this, &PropertyWidget::openNextSave);
    });
    dialog->open();
}

void PropertyWidget::folderAction()
{
    choosePath(true);
}

void PropertyWidget::pathAction()
{
    choosePath(false);
}

void PropertyWidget::choosePath(bool directory)
{
    if (!property || !isInWindow())
        return;
    auto *dialog = new FileOrDirectoryDialog(
        this, directory ? FileOrDirectoryDialog::Accepts::DirectoryOnly : FileOrDirectoryDialog::Accepts::FileOrDirectory,
        directory ? QStringLiteral("Select directory") : QStringLiteral("Select file"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this, dialog, directory] {
        auto *field = qobject_cast<QLineEdit *>(textField.data());
        if (!field)
            return;
        QString path = dialog->chosenPath();
        if (directory && !path.endsWith(u'/'))
            path += u'/';
        field->setText(path);
        setFieldBackground(field, Bg::Orange); // sent by Set
    });
    dialog->open();
}

void PropertyWidget::zoomInAction()
{
    if (!property)
        return;
    if (property->name == kMountCoordinates) {
        zoomChart(+0.5);
        return;
    }
    if (property->name == kGuiderStats && graphView)
        graphView->zoomIn(); // the new window shows at the next sample
}

void PropertyWidget::zoomOutAction()
{
    if (!property)
        return;
    if (property->name == kMountCoordinates) {
        zoomChart(-0.5);
        return;
    }
    if (property->name == kGuiderStats && graphView)
        graphView->zoomOut();
}

void PropertyWidget::graphModeXY()
{
    setGraphMode(GraphView::Mode::XY);
}

void PropertyWidget::graphModeEQ()
{
    setGraphMode(GraphView::Mode::EQ);
}

void PropertyWidget::graphModeCorr()
{
    setGraphMode(GraphView::Mode::Corr);
}

void PropertyWidget::setGraphMode(GraphView::Mode mode)
{
    if (graphView)
        graphView->setMode(mode); // redraws
}

void PropertyWidget::selectGraphModeButton(QAbstractButton *sender)
{
    // "XY", "EQ" and "Corr" act as one choice, and only among themselves: the
    // disclosure and the widget's other buttons keep their states. The pressed one
    // stays on, since the graph always shows one of the modes.
    for (QAbstractButton *button : m_graphModeButtons) {
        if (button)
            button->setChecked(button == sender);
    }
}

void PropertyWidget::xyAction(QAbstractButton *sender)
{
    graphModeXY();
    selectGraphModeButton(sender);
}

void PropertyWidget::eqAction(QAbstractButton *sender)
{
    graphModeEQ();
    selectGraphModeButton(sender);
}

void PropertyWidget::corrAction(QAbstractButton *sender)
{
    graphModeCorr();
    selectGraphModeButton(sender);
}
