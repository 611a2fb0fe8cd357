// PropertyWidget: construction and buildControls, the rows of controls of each kind.
// Refresh, actions and the BLOB preview live in their own files.
#include "PropertyWidget.h"

#include "BLOBPreview.h"
#include "ElidedLabel.h"
#include "FieldBackground.h"
#include "GraphView.h"
#include "ImageView.h"
#include "ItemValues.h"
#include "MainThread.h"
#include "NumberText.h"
#include "PinImages.h"
#include "PropertyWidgetHost.h"
#include "PropertyWidgetLayout.h"
#include "StatusIcon.h"
#include "ToolbarButton.h"

#include "Assert.h"
#include "Dispatch.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

using namespace widgets;

namespace {

// The layout's sizes are logical pixels; Qt's point sizes would grow them by the
// screen's DPI and overflow the 20-point rows.
constexpr int kSystemFontPixels = 13;
// For the small texts: the read-only BLOB file name and the graph's scale label.
constexpr int kSmallSystemFontPixels = 11;

QFont systemFont(int pixels)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    // Labels, names and numbers: Qt still shapes the scripts that need it, and skips the
    // ligatures of the others, half the cost of each value a device sends.
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return font;
}

// An item's label, left of its field. It ends where the field begins: one that reached
// under the field was repainted with every value the field showed.
QRectF itemLabelFrame(double y)
{
    // Runs from x 5 to 180, where the text, path and writable number fields begin; y is in the
    // content view's y-up coordinates.
    return QRectF(5, y, 175, 20);
}

void setHeaderImage(QToolButton *button, const QString &imageName)
{
    // The name is kept on the button as its "imageName" property, beside the icon it picked.
    button->setIcon(pinImage(imageName));
    button->setIconSize(QSize(16, 16));
    button->setProperty("imageName", imageName);
}

// The disclosure shows its state the way a disclosure triangle does.
void updateDisclosure(QToolButton *button)
{
    // Only a button marked as a disclosure gets arrows; a Pin or Unpin button keeps its icon.
    if (button->property("disclosure").toBool())
        button->setArrowType(button->isChecked() ? Qt::DownArrow : Qt::RightArrow);
}

void makeDisclosure(QToolButton *button)
{
    button->setCheckable(true);
    button->setChecked(false);
    button->setProperty("disclosure", true);
    // Called once here so the unchecked button shows its right arrow before any toggle.
    updateDisclosure(button);
    // The button is also the connection's context, so the connection ends with the button.
    QObject::connect(button, &QToolButton::toggled, button, [button] { updateDisclosure(button); });
}

void makeOnOff(QToolButton *button, const QString &imageName)
{
    button->setCheckable(true);
    button->setChecked(false);
    setHeaderImage(button, imageName);
}

} // namespace

// Per-property facts that each row builder reads. columns stays 1 except for switch and light
// properties.
struct PropertyWidget::BuildContext
{
    bool readOnly = false;
    int32_t rule = 0;
    int columns = 1;
    QString propertyName;
};

PropertyWidget::PropertyWidget(PropertyWidgetHost *propertiesViewArg, OSTRAX *ostraxArg,
                               const QString &nameArg, PropertyWidgetHost *dashboardViewArg, QWidget *parent)
    : BoxWidget(parent)
    , stateIcon(new StatusIcon)
    , titleField(new ElidedLabel)
    , button1(new QToolButton)
    , button2(new QToolButton)
    , propertiesView(propertiesViewArg)
    , dashboardView(dashboardViewArg)
    , ostrax(ostraxArg)
    , name(nameArg)
{
    setFont(systemFont(kSystemFontPixels));
    const double w = width;
    const double h = height;

    // The neutral status image, shown until takeProperty sets the property's state.
    stateIcon->setImage(QStringLiteral("NSStatusNone"), statusImage(QStringLiteral("NSStatusNone")));

    titleField->setText(name);
    titleField->setElideMode(Qt::ElideRight);

    // Both buttons start blank and disabled; only the cases below enable one.
    for (QToolButton *button : {button1, button2}) {
        button->setAutoRaise(true); // not bordered
        button->setText(QString());
        button->setEnabled(false);
    }

    const bool showButtons = propertiesView && propertiesView->isShowingButtons();
    // With a dashboard to pin to, button1 is Pin and button2 stays disabled. Without one, button1
    // folds the rows and button2 is Unpin. When the host shows no buttons, neither is set up.
    if (showButtons && dashboardView) {
        makeOnOff(button1, QStringLiteral("Pin"));
        button1->setEnabled(true);
    } else if (showButtons) {
        makeDisclosure(button1);
        makeOnOff(button2, QStringLiteral("Unpin"));
        button2->setEnabled(true);
    }
    // The actions follow the same split and are connected even when the buttons stay disabled,
    // since a disabled button emits no click.
    if (dashboardView)
        connect(button1, &QToolButton::clicked, this, &PropertyWidget::pinAction);
    else {
        connect(button1, &QToolButton::clicked, this, &PropertyWidget::collapseAction);
        connect(button2, &QToolButton::clicked, this, &PropertyWidget::unpinAction);
    }

    setFillColor(RgbaF{0.5, 0.5, 0.5, 0.2});
    setFrameSize(QSizeF(w, h));
    YUpCanvas *content = contentView();
    // Header frames hang from the top edge h in y-up coordinates, and moveHeader keeps these
    // offsets when the height changes. The title ends at w - 60, just short of button2 at w - 53.
    content->setChildFrame(stateIcon, QRectF(2, h - 34, 18, 20));
    content->setChildFrame(titleField, QRectF(20, h - 35, w - 80, 20));
    content->setChildFrame(button1, QRectF(w - 33, h - 33, 18, 18));
    content->setChildFrame(button2, QRectF(w - 53, h - 33, 18, 18));
}

PropertyWidget::~PropertyWidget()
{
    // Children are deleted by QWidget's destructor, after this object's members; none of
    // their last signals (a dialog closing, a document going) may reach it by then.
    const QList<QObject *> descendants = findChildren<QObject *>();
    // Cuts every connection from each descendant whose receiver is this object.
    for (QObject *object : descendants)
        object->disconnect(this);
}

void PropertyWidget::setFillAlpha(double alpha)
{
    BoxWidget::setFillAlpha(alpha);
}

HostKind PropertyWidget::superviewKind() const
{
    // A view holds its widgets in bands of neighbours: the host is the band's parent.
    const QWidget *up = parentWidget();
    // Only the parent and the grandparent are tried, and a window ends the search: for widget,
    // band, host, the host is found at the second step.
    for (int level = 0; up && level < 2; ++level, up = up->parentWidget()) {
        if (const auto *host = dynamic_cast<const PropertyWidgetHost *>(up))
            return host->hostKind();
        if (up->isWindow())
            break;
    }
    return HostKind::None;
}

void PropertyWidget::moveHeader(double h)
{
    YUpCanvas *content = contentView();
    // Only y moves; x, width and height stay as the constructor set them.
    const auto moveTo = [content](QWidget *view, double y) {
        QRectF frame = content->childFrame(view);
        frame.moveTop(y); // y-up frames: "top" is the frame's y
        content->setChildFrame(view, frame);
    };
    moveTo(stateIcon, h - 34);
    moveTo(titleField, h - 35);
    moveTo(button2, h - 33);
    moveTo(button1, h - 33);
}

void PropertyWidget::showTitle()
{
    if (!property || !property->device)
        return;
    // A remote device shows its server's alias; the tool tip keeps the full name.
    const QString shown = property->device->description();
    titleField->setText(property->description() + QStringLiteral(" @ ") + shown);
    // There is no tool tip when the shown description is the device name itself.
    titleField->setToolTip(shown == property->device->name ? QString() : property->device->name);
}

PropertyWidget::BuildContext PropertyWidget::buildContext(const OSTRAX::Property &p) const
{
    BuildContext context;
    context.readOnly = isReadOnly(p);
    context.rule = switchRule(p);
    context.propertyName = p.name;
    const int32_t type = p.type();
    if (type == OSTRAX_TYPE_SWITCH || type == OSTRAX_TYPE_LIGHT) {
        qsizetype longest = 0;
        for (const OSTRAX::ItemPtr &item : std::as_const(p.items))
            longest = std::max(longest, item->description().size());
        // Switches and lights are laid out in columns, chosen from the item count, the longest
        // description and the host kind; every other kind keeps one column.
        context.columns = columnCount(p.items.size(), longest, superviewKind());
    }
    return context;
}

void PropertyWidget::buildControls(const OSTRAX::PropertyPtr &p)
{
    // takeProperty sizes the widget and fills the header; buildRows then makes the rows.
    takeProperty(p);
    buildRows();
}

void PropertyWidget::takeProperty(const OSTRAX::PropertyPtr &p)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    SOFT_ASSERT(p, return);
    property = p;
    // Marks the rows as owed; buildRows builds them once and clears the mark.
    m_rowsPending = true;
    const BuildContext context = buildContext(*p);
    // The height depends on the kind, permission, name, item count, presence of a SCRIPT item and
    // columns, so it is known before any row exists.
    height = widgetHeight({p->type(), context.readOnly, p->name, p->items.size(),
                           p->items.contains(QStringLiteral("SCRIPT")), context.columns});

    const StatusImage state = p->stateImage();
    stateIcon->setImage(state.name, state.image);
    showTitle();
    // Where button1 is checkable this checks it: a disclosure opens and its arrow turns down
    // through its toggled connection, and a Pin button shows as checked. On a button that is not
    // checkable nothing changes.
    button1->setChecked(true);
    button1->setEnabled(true);
    // The frame takes the new height first; moveHeader then puts the header at its top.
    setFrameSize(QSizeF(width, height));
    moveHeader(height);
}

void PropertyWidget::buildRows()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (!m_rowsPending || !property)
        return;
    // Cleared before building, so a second call with no new takeProperty builds nothing twice.
    m_rowsPending = false;
    const OSTRAX::PropertyPtr p = property;
    const int32_t type = p->type();
    // The column rule sees the view holding the widget now, as it did when it was sized.
    const BuildContext context = buildContext(*p);

    int r = 0;
    for (const QString &itemName : std::as_const(p->itemNames)) {
        const OSTRAX::ItemPtr item = p->items.value(itemName);
        // A name with no item is skipped without advancing r, so it leaves no empty row.
        if (!item)
            continue;
        switch (type) {
        case OSTRAX_TYPE_TEXT:
            buildTextItem(context, item, r);
            break;
        case OSTRAX_TYPE_NUMBER:
            buildNumberItem(context, item, r);
            break;
        case OSTRAX_TYPE_SWITCH:
            buildSwitchItem(context, item, r);
            break;
        case OSTRAX_TYPE_LIGHT:
            buildLightItem(context, item, r);
            break;
        case OSTRAX_TYPE_BLOB:
            buildBLOBItem(context, item);
            // Set and Reset come with the first item only, and only when the property is writable.
            if (!context.readOnly && r == 0)
                buildSetAndReset();
            break;
        default:
            break;
        }
        ++r;
    }
    // Collapsed while its rows waited: they stay folded away with the others.
    if (isCollapsed()) {
        // Every direct child of the content view except the four header controls is a row.
        const QList<QWidget *> rows = contentView()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        for (QWidget *row : rows) {
            if (row != stateIcon && row != titleField && row != button1 && row != button2)
                row->setVisible(false);
        }
    }
}

bool PropertyWidget::isCollapsed() const
{
    // Only a disclosure button can fold the rows; a widget with a Pin button or with no buttons is
    // never collapsed.
    return button1->property("disclosure").toBool() && !button1->isChecked();
}

void PropertyWidget::addLabel(const QString &text, const QRectF &frame)
{
    // The label is not kept anywhere; labels never change after building.
    auto *label = new ElidedLabel(text);
    contentView()->setChildFrame(label, frame);
}

QLineEdit *PropertyWidget::addLineEdit(const QRectF &frame, QLineEdit *field)
{
    // A caller passes a NumberField for numbers; other rows get a plain QLineEdit.
    if (!field)
        field = new QLineEdit;
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    contentView()->setChildFrame(field, frame);
    return field;
}

QPushButton *PropertyWidget::addPushButton(const QString &title, const QRectF &frame,
                                           void (PropertyWidget::*action)())
{
    auto *button = new QPushButton(title);
    // Tab reaches the button, but a click does not take the focus away from a field.
    button->setFocusPolicy(Qt::TabFocus);
    connect(button, &QPushButton::clicked, this, action);
    contentView()->setChildFrame(button, frame);
    return button;
}

QPushButton *PropertyWidget::addOnOffButton(const QString &title, const QRectF &frame,
                                            void (PropertyWidget::*action)(QAbstractButton *))
{
    auto *button = new QPushButton(title);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::TabFocus);
    // The lambda hands the clicked button to the action, so one action can tell which button sent
    // it.
    connect(button, &QPushButton::clicked, this, [this, button, action] { (this->*action)(button); });
    contentView()->setChildFrame(button, frame);
    return button;
}

void PropertyWidget::buildSetAndReset()
{
    // Both sit at y 5, near the widget's bottom edge in y-up coordinates.
    addPushButton(QStringLiteral("Reset"), QRectF(280, 5, 50, 20), &PropertyWidget::resetAction);
    addPushButton(QStringLiteral("Set"), QRectF(335, 5, 50, 20), &PropertyWidget::setAction);
}

void PropertyWidget::buildTextItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r)
{
    const double y = rowY(height, r);
    const QString &itemName = item->name;
    const bool editable = !context.readOnly;
    if (itemName != QLatin1String("SCRIPT"))
        addLabel(item->description() + u':', itemLabelFrame(y));

    QWidget *control = nullptr;
    // A SCRIPT item gets no label and a 379 x 195 box that reaches 175 below the row.
    if (itemName == QLatin1String("SCRIPT")) {
        auto *script = new QPlainTextEdit;
        script->setReadOnly(!editable);
        script->setFrameShape(editable ? QFrame::StyledPanel : QFrame::NoFrame);
        {
            // Only the user's typing is an edit; this text comes from the bus.
            const QSignalBlocker quiet(script);
            script->setPlainText(textValue(*item));
        }
        // textChanged fires on every change; the blocker above keeps the text from the bus from
        // being reported as one.
        connect(script, &QPlainTextEdit::textChanged, this, [this, script] { controlTextDidChange(script); });
        if (editable)
            watchEditableField(script);
        contentView()->setChildFrame(script, QRectF(5, y - 175, 379, 195));
        control = script;
    } else {
        // Path fields are 30 narrower, which leaves x 360 to 385 for the "..." button.
        const bool pathField = itemName == QLatin1String("DIR") || itemName == QLatin1String("PATH");
        QLineEdit *field = addLineEdit(QRectF(180, y, pathField ? 175 : 205, 20));
        if (itemName == QLatin1String("PASSWORD"))
            field->setEchoMode(QLineEdit::Password);
        field->setReadOnly(!editable);
        field->setFrame(editable);
        field->setText(textValue(*item)); // the cursor at the end shows the tail of a long text
        connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
        if (editable)
            watchEditableField(field);
        if (pathField) {
            // textField keeps the last path field built.
            textField = field;
            if (itemName == QLatin1String("DIR"))
                addPushButton(QStringLiteral("..."), QRectF(360, y, 25, 20), &PropertyWidget::folderAction);
            else
                addPushButton(QStringLiteral("..."), QRectF(360, y, 25, 20), &PropertyWidget::pathAction);
        }
        control = field;
    }
    // Editable controls get the text background; read-only ones get a clear one.
    setFieldBackground(control, editable ? Bg::Text : Bg::Clear);
    // values maps each item name to its control.
    values.insert(itemName, control);
    if (editable && r == 0)
        buildSetAndReset();
}

void PropertyWidget::buildNumberItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r)
{
    const double y = rowY(height, r);
    const QString format = numberFormat(*item);
    addLabel(item->description() + u':', itemLabelFrame(y));

    // With no target, the value field sits in the right column at x 285. Otherwise the target
    // takes x 285 and the value moves to x 180.
    QLineEdit *value = addLineEdit(QRectF(context.readOnly ? 285 : 180, y, 100, 20), new NumberField);
    // The value is always read-only; only the target field is edited.
    value->setReadOnly(true);
    value->setFrame(true);
    value->setAlignment(Qt::AlignRight);
    setFieldBackground(value, Bg::Clear);
    // Goes through setNumberText so the NumberField remembers the number and can later skip an
    // unchanged one.
    setNumberText(value, numberValue(*item), format);
    values.insert(item->name, value);

    if (!context.readOnly) {
        QLineEdit *target = addLineEdit(QRectF(285, y, 100, 20), new NumberField);
        target->setFrame(true);
        target->setAlignment(Qt::AlignRight);
        setFieldBackground(target, Bg::Text);
        setNumberText(target, numberTarget(*item), format);
        connect(target, &QLineEdit::textEdited, this, [this, target] { controlTextDidChange(target); });
        watchEditableField(target);
        targets.insert(item->name, target);
        // Set and Reset come with the first row only, and so does the chart block for equatorial
        // coordinates.
        if (r == 0) {
            buildSetAndReset();
            if (context.propertyName == QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
                buildChartBlock();
        }
    }
    // The guider graph is built with the first row, whether or not the property is writable.
    if (context.propertyName == QLatin1String("AGENT_GUIDER_STATS") && r == 0)
        buildGraphBlock();
}

void PropertyWidget::buildSwitchItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r)
{
    const bool on = switchValue(*item);
    auto *button = new ToolbarButton(item->description());
    button->setCheckable(true);
    button->setContentAlignment(Qt::AlignLeft);
    button->setElideMode(Qt::ElideMiddle);
    button->setChecked(on);
    // Read-only switches are all disabled. Under one-of-many the switch that is on is disabled
    // too, so only another choice can be clicked.
    button->setEnabled(!(context.readOnly || (context.rule == OSTRAX_RULE_ONE_OF_MANY && on)));
    button->setFocusPolicy(Qt::TabFocus);
    // A copy of the status image, tinted by the button when it is on.
    const QImage none = statusImage(QStringLiteral("NSStatusNone"));
    if (!none.isNull())
        button->setIcon(QIcon(QPixmap::fromImage(none)));
    button->setTag(1);
    connect(button, &ToolbarButton::clicked, this, [this, button] { switchAction(button); });
    // switchFrame places the switch from r, the column count and the height.
    contentView()->setChildFrame(button, switchFrame(r, context.columns, height));
    values.insert(item->name, button);
}

void PropertyWidget::buildLightItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r)
{
    auto *light = new StatusIcon;
    // The light's image is picked from the item's light value.
    const StatusImage image = lightStateImage(lightValue(*item));
    light->setImage(image.name, image.image);
    contentView()->setChildFrame(light, lightImageFrame(r, context.columns, height));
    addLabel(item->description(), lightLabelFrame(r, context.columns, height));
    values.insert(item->name, light);
}

void PropertyWidget::buildBLOBItem(const BuildContext &context, const OSTRAX::ItemPtr &item)
{
    // A read-only BLOB shows a file name, a disabled Save button kept as button3, and a 379 x 300
    // image view. The preview starts only when the item is a BLOBItem.
    if (context.readOnly) {
        auto *fileName = new ElidedLabel;
        fileName->setElideMode(Qt::ElideMiddle);
        fileName->setFont(systemFont(kSmallSystemFontPixels));
        contentView()->setChildFrame(fileName, QRectF(7, 0, 280, 20));
        textField = fileName;
        QPushButton *save = addPushButton(QStringLiteral("Save"), QRectF(335, 5, 50, 20), &PropertyWidget::saveAction);
        save->setEnabled(false);
        button3 = save;
        auto *view = new ImageView;
        contentView()->setChildFrame(view, QRectF(5, 25, 379, 300));
        values.insert(item->name, view);
        if (auto blob = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(item))
            startBLOBPreview(blob, this, view);
        return;
    }
    // Every item of a writable BLOB property shares the first row.
    const double y = height - 60;
    addLabel(item->description() + u':', itemLabelFrame(y));
    QLineEdit *path = addLineEdit(QRectF(180, y, 175, 20));
    setFieldBackground(path, Bg::Text);
    textField = path;
    values.insert(item->name, path);
    addPushButton(QStringLiteral("..."), QRectF(360, y, 25, 20), &PropertyWidget::pathAction);
}

void PropertyWidget::buildGraphBlock()
{
    auto *graph = new GraphView;
    // A 377 x 150 graph above the control row at y 5.
    contentView()->setChildFrame(graph, QRectF(7, 35, 377, 150));
    // XY mode, to match the XY button checked below.
    graph->setMode(GraphView::Mode::XY);
    graph->update();
    graphView = graph;
    addPushButton(QStringLiteral("+"), QRectF(5, 5, 25, 20), &PropertyWidget::zoomInAction);
    addPushButton(QStringLiteral("-"), QRectF(35, 5, 25, 20), &PropertyWidget::zoomOutAction);
    // The three mode buttons are on-off buttons kept in the order XY, EQ, Corr; only XY starts
    // checked.
    m_graphModeButtons = {addOnOffButton(QStringLiteral("XY"), QRectF(65, 5, 50, 20), &PropertyWidget::xyAction),
                          addOnOffButton(QStringLiteral("EQ"), QRectF(120, 5, 50, 20), &PropertyWidget::eqAction),
                          addOnOffButton(QStringLiteral("Corr"), QRectF(175, 5, 50, 20), &PropertyWidget::corrAction)};
    m_graphModeButtons[0]->setChecked(true);
    // The value at the outer ring, in the unit of the mode; empty until the first sample.
    auto *scale = new ElidedLabel;
    scale->setFont(systemFont(kSmallSystemFontPixels));
    scale->setAlignment(Qt::AlignCenter);
    scale->setToolTip(QStringLiteral("Scale: the drift at the outer ring"));
    contentView()->setChildFrame(scale, QRectF(230, 5, 100, 20));
    // The graph and the widget both hold the label; the graph writes the scale into it.
    graph->scaleField = scale;
    graphScaleLabel = scale;
    // This Reset takes the same spot as the one buildSetAndReset places, at x 335.
    addPushButton(QStringLiteral("Reset"), QRectF(335, 5, 50, 20), &PropertyWidget::resetAction);
}

bool PropertyWidget::isInWindow() const
{
    // False only when the widget is its own window, that is, when it is top-level.
    return window() != this;
}
