// PropertyWidget: following the bus. refreshValues writes the property's state and
// values into the controls built for it, feeds the drift graph and hands BLOBs to the
// preview; clearProperty shrinks the widget back to its header. Main thread.
#include "PropertyWidget.h"

#include "BLOBPreview.h"
#include "ElidedLabel.h"
#include "FieldBackground.h"
#include "GraphView.h"
#include "ImageView.h"
#include "ItemValues.h"
#include "MainThread.h"
#include "MapView.h"
#include "NumberText.h"
#include "StatusIcon.h"

#include "Assert.h"
#include "Dispatch.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include <array>

using namespace widgets;

namespace {

bool isEditable(const QWidget *control)
{
    if (const auto *field = qobject_cast<const QLineEdit *>(control))
        return !field->isReadOnly();
    if (const auto *script = qobject_cast<const QPlainTextEdit *>(control))
        return !script->isReadOnly();
    return false;
}

// The user's field: edited, or editable and holding the keyboard focus of its window.
// The window's focus is asked rather than the application's, so a field that the user
// left for another window for a moment is still found as it was, selection and all.
// Read-only fields follow the bus even while someone selects in them.
bool isUsersField(const QWidget *field)
{
    if (isPendingEdit(field))
        return true;
    if (!isEditable(field))
        return false;
    const QWidget *focused = field->window()->focusWidget();
    return focused && (focused == field || field->isAncestorOf(focused));
}

// The text of a value field: a one-line or a multi-line text field.
void setTextUnlessUsers(QWidget *control, const QString &text)
{
    if (isUsersField(control))
        return;
    if (auto *field = qobject_cast<QLineEdit *>(control)) {
        if (field->text() != text)
            field->setText(text);
    } else if (auto *script = qobject_cast<QPlainTextEdit *>(control)) {
        if (script->toPlainText() != text) {
            // The bus's text, not the user's: no pending-edit mark.
            const QSignalBlocker quiet(script);
            script->setPlainText(text);
        }
    }
}

} // namespace

void PropertyWidget::showBusValue(const OSTRAX::Property &p, const QString &itemName)
{
    const OSTRAX::ItemPtr item = p.items.value(itemName);
    if (!item)
        return;
    switch (p.type()) {
    case OSTRAX_TYPE_TEXT:
        if (QWidget *control = values.value(itemName))
            setTextUnlessUsers(control, textValue(*item));
        break;
    case OSTRAX_TYPE_NUMBER:
        // A target the bus left as it was needs no look at whose field it is.
        if (QLineEdit *target = targets.value(itemName)) {
            const double value = numberTarget(*item);
            const QString format = numberFormat(*item);
            if (!showsNumber(target, value, format) && !isUsersField(target))
                setNumberText(target, value, format);
        }
        break;
    default:
        break;
    }
}

void PropertyWidget::refreshValues(const OSTRAX::PropertyPtr &p)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    SOFT_ASSERT(p, return);
    const StatusImage state = p->stateImage();
    stateIcon->setImage(state.name, state.image);
    const bool readOnly = isReadOnly(*p);
    const int32_t rule = switchRule(*p);
    const int32_t type = p->type();
    for (const QString &itemName : std::as_const(p->itemNames)) {
        const OSTRAX::ItemPtr item = p->items.value(itemName);
        if (!item)
            continue;
        QWidget *control = values.value(itemName);
        switch (type) {
        case OSTRAX_TYPE_TEXT:
            showBusValue(*p, itemName);
            break;
        case OSTRAX_TYPE_NUMBER:
            // The value follows the bus even while its target is being edited.
            if (auto *value = qobject_cast<QLineEdit *>(control))
                setNumberText(value, numberValue(*item), numberFormat(*item));
            showBusValue(*p, itemName);
            break;
        case OSTRAX_TYPE_SWITCH:
            if (auto *button = qobject_cast<QAbstractButton *>(control)) {
                const bool on = switchValue(*item);
                button->setChecked(on);
                button->setEnabled(!(readOnly || (rule == OSTRAX_RULE_ONE_OF_MANY && on)));
            }
            break;
        case OSTRAX_TYPE_LIGHT:
            if (auto *light = qobject_cast<StatusIcon *>(control)) {
                const StatusImage image = lightStateImage(lightValue(*item));
                light->setImage(image.name, image.image);
            }
            break;
        case OSTRAX_TYPE_BLOB:
            if (p->state() == OSTRAX_STATE_OK) {
                auto *view = qobject_cast<ImageView *>(control);
                auto blob = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(item);
                if (view && blob)
                    refreshBLOBPreview(blob, this, view);
            }
            break;
        default:
            break;
        }
    }
    if (p->name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
        updateChartPosition(*p);
    if (p->name == QLatin1String("AGENT_GUIDER_STATS"))
        graphStep(*p);
}

bool PropertyWidget::refreshMayWait() const
{
    return property && !graphView && !mapView && property->type() != OSTRAX_TYPE_BLOB;
}

void PropertyWidget::graphStep(const OSTRAX::Property &p)
{
    static const std::array<QString, 8> kNames = {
        QStringLiteral("FRAME"),   QStringLiteral("DRIFT_X"), QStringLiteral("DRIFT_Y"),
        QStringLiteral("DRIFT_RA"), QStringLiteral("DRIFT_DEC"), QStringLiteral("CORR_RA"),
        QStringLiteral("CORR_DEC"), QStringLiteral("DITHERING")};
    std::array<double, 8> sample{};
    for (size_t i = 0; i < kNames.size(); ++i) {
        const auto item = numberItem(p, kNames[i]);
        if (!item)
            return;
        sample[i] = numberValue(*item);
    }
    if (!graphView)
        return;
    // The first frame of a guiding run starts a new history.
    if (sample[0] == 1)
        graphView->clearHistory();
    graphView->addSample(sample[1], sample[2], sample[3], sample[4], sample[5], sample[6], sample[7]);
}

void PropertyWidget::clearProperty()
{
    height = HEIGHT;
    m_rowsPending = false;
    stateIcon->setImage(QStringLiteral("NSStatusNone"), statusImage(QStringLiteral("NSStatusNone")));
    button1->setChecked(false);
    button1->setEnabled(false);
    QSizeF size = frameSizeF();
    size.setHeight(height);
    setFrameSize(size);
    moveHeader(height);
    // Before the controls go: hiding a field that has the focus moves the focus, and
    // leaving a field reads the property's record, which is on its way out.
    property.reset();
    const QList<QWidget *> children = contentView()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        if (child == stateIcon || child == titleField || child == button1 || child == button2)
            continue;
        // Out of the content view at once; deleted once whatever is on the stack has let go.
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
}

void PropertyWidget::watchEditableField(QWidget *field)
{
    field->installEventFilter(this);
}

bool PropertyWidget::eventFilter(QObject *watched, QEvent *event)
{
    // Focus leaving a field the user did not change: the bus's value again, which the
    // refreshes held back while the field had the focus. Checked after the focus has
    // moved, so a window switch or a context menu, which keep it, change nothing.
    if (event->type() == QEvent::FocusOut && property) {
        const auto named = [watched](const auto &fields) {
            for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
                if (it.value() == watched)
                    return it.key();
            }
            return QString();
        };
        const QString itemName = property->type() == OSTRAX_TYPE_TEXT ? named(values) : named(targets);
        if (!itemName.isEmpty())
            showBusValue(*property, itemName);
    }
    return BoxWidget::eventFilter(watched, event);
}
