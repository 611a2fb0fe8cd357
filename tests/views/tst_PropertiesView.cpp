// The property views on their own: the column flow, the selection with the mouse,
// dragging, moving, removing, colours, lock, break and the workspace store. Widgets
// here are header placeholders (no property) sized by hand; the views look only at
// their frames, names, break flags and fills.
#include "Defaults.h"
#include "ElidedLabel.h"
#include "Dispatch.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"
#include "SettingsStore.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// A properties view in a scroll area whose viewport is exactly the given size.
template <class View>
struct Fixture
{
    explicit Fixture(QSize room = {1000, 300})
    {
        scroll.setFrameShape(QFrame::NoFrame);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll.setWidgetResizable(false);
        view = new View;
        scroll.setWidget(view);
        scroll.resize(room);
        for (QPushButton **button : {&lock, &brk, &info, &up, &down, &del}) {
            *button = new QPushButton(&buttons);
            (*button)->setCheckable(true);
        }
        for (auto &colour : colours)
            colour = new QPushButton(&buttons);
        view->lockButton = lock;
        view->breakButton = brk;
        view->infoButton = info;
        view->upButton = up;
        view->downButton = down;
        view->deleteButton = del;
        view->grayButton = colours[0];
        view->redButton = colours[1];
        view->greenButton = colours[2];
        view->blueButton = colours[3];
        view->yellowButton = colours[4];
        view->magentaButton = colours[5];
        view->cyanButton = colours[6];
    }

    PropertyWidget *add(const QString &name, double h = 100, bool brk = false)
    {
        auto *widget = new PropertyWidget(view, nullptr, name, nullptr);
        widget->height = h;
        widget->setFrameSize(QSizeF(WIDTH, h));
        widget->brk = brk;
        view->addWidget(widget);
        return widget;
    }

    QStringList order() const
    {
        QStringList names;
        for (PropertyWidget *widget : view->widgetList())
            names.append(widget->name);
        return names;
    }

    QPointF centre(PropertyWidget *widget) const { return view->childFrame(widget).center(); }

    QScrollArea scroll;
    View *view = nullptr;
    QWidget buttons;
    QPushButton *lock, *brk, *info, *up, *down, *del;
    std::array<QPushButton *, 7> colours{};
};


// The widgets sit in bands: plain children of the view, each holding a run of
// neighbours in view order and in one column, never overlapping, so that what the user
// sees and clicks is the widget its frame says.
QString bandFault(const PropertiesView *view)
{
    const std::vector<PropertyWidget *> list = view->widgetList();
    QHash<const QWidget *, std::vector<qsizetype>> members;
    for (qsizetype i = 0; i < qsizetype(list.size()); ++i) {
        const PropertyWidget *w = list[size_t(i)];
        const QWidget *band = w->parentWidget();
        if (band == view || band->parentWidget() != view)
            return w->name + QStringLiteral(" is in no band");
        members[band].push_back(i);
        const QRect expected = widgets::YUpCanvas::toQt(view->childFrame(w), view->height());
        if (view->widgetRect(w) != expected)
            return w->name + QStringLiteral(" is not where its frame says");
        const QWidget *hit = view->childAt(expected.center());
        if (hit != w && !w->isAncestorOf(hit))
            return w->name + QStringLiteral(" does not get a click at its centre");
    }
    for (auto at = members.cbegin(); at != members.cend(); ++at) {
        const std::vector<qsizetype> &run = at.value();
        for (size_t k = 1; k < run.size(); ++k) {
            if (run[k] != run[k - 1] + 1)
                return QStringLiteral("a band holds %1 and %2 apart").arg(list[size_t(run[k - 1])]->name, list[size_t(run[k])]->name);
            if (view->childFrame(list[size_t(run[k])]).x() != view->childFrame(list[size_t(run[0])]).x())
                return QStringLiteral("a band spans two columns at %1").arg(list[size_t(run[k])]->name);
        }
        for (auto other = std::next(at); other != members.cend(); ++other) {
            if (at.key()->geometry().intersects(other.key()->geometry()))
                return QStringLiteral("two bands overlap");
        }
    }
    return {};
}

} // namespace

class tst_PropertiesView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void dashboardFlow_data();
    void dashboardFlow();
    void controlPanelIsOneColumn();
    void widgetsKeepTheSizeTheyGaveThemselves();
    void emptyDashboardStoresEmptyArrays();
    void outsideAScrollAreaOnlyButtons();
    void clickAndShiftClick();
    void clicksThroughTheWidgetsChildren();
    void moveUpAndDown_data();
    void moveUpAndDown();
    void dragAndDrop_data();
    void dragAndDrop();
    void dragOpensAGapAboveThePointer();
    void coloursAndTheirCodes_data();
    void coloursAndTheirCodes();
    void storeFollowsEveryLayout();
    void lockBlocksEditingButNotSelecting();
    void breakButtonFollowsTheActiveWidget();
    void deleteAndSelectAll();
    void widgetNamedIsTheFirstOfItsName();
    void bandsHoldNeighboursInOneColumn();
    void bandsKeepTheirWidgetsAndTheFocus();
};

void tst_PropertiesView::initTestCase()
{
    dispatch::initMainQueue();
}

void tst_PropertiesView::init()
{
    platform::SettingsStore &store = userDefaults();
    for (const char *key : {"workspace", "workspace_1", "workspace_breaks_1", "workspace_colours_1", "locked"})
        store.setValue(key, QVariant());
}

void tst_PropertiesView::dashboardFlow_data()
{
    QTest::addColumn<QList<double>>("heights");
    QTest::addColumn<QList<bool>>("breaks");
    QTest::addColumn<QList<QPointF>>("origins");
    QTest::addColumn<double>("width");
    // Room 1000 x 300: columns start at x = 0, 405, 810; a column's first widget ends at
    // the top edge (300) and widgets are 5 apart.
    QTest::newRow("three fit two per column")
        << QList<double>{100, 100, 100} << QList<bool>{false, false, false}
        << QList<QPointF>{{0, 200}, {0, 95}, {405, 200}} << 1000.0;
    QTest::newRow("a break ends the column")
        << QList<double>{100, 100, 100} << QList<bool>{true, false, false}
        << QList<QPointF>{{0, 200}, {405, 200}, {405, 95}} << 1000.0;
    QTest::newRow("a break on the last widget changes nothing")
        << QList<double>{100, 100} << QList<bool>{false, true} << QList<QPointF>{{0, 200}, {0, 95}} << 1000.0;
    QTest::newRow("a tall first widget leaves the first column empty")
        << QList<double>{350, 50} << QList<bool>{false, false} << QList<QPointF>{{405, -50}, {810, 250}}
        << 1210.0;
    QTest::newRow("exactly filling a column")
        << QList<double>{145, 145} << QList<bool>{false, false} << QList<QPointF>{{0, 155}, {0, 5}} << 1000.0;
}

void tst_PropertiesView::dashboardFlow()
{
    QFETCH(QList<double>, heights);
    QFETCH(QList<bool>, breaks);
    QFETCH(QList<QPointF>, origins);
    QFETCH(double, width);
    Fixture<DashboardView> f;
    QList<PropertyWidget *> widgets;
    for (qsizetype i = 0; i < heights.size(); ++i)
        widgets.append(f.add(QString::number(i), heights[i], breaks[i]));
    f.view->layoutWidgets();
    QCOMPARE(f.view->frameSizeF(), QSizeF(width, 300));
    for (qsizetype i = 0; i < widgets.size(); ++i) {
        QCOMPARE(f.view->childFrame(widgets[i]).topLeft(), origins[i]);
        // And where Qt puts it: y down from the view's top.
        QCOMPARE(f.view->widgetRect(widgets[i]).topLeft(),
                 QPoint(int(origins[i].x()), int(300 - origins[i].y() - heights[i])));
    }
}

void tst_PropertiesView::controlPanelIsOneColumn()
{
    Fixture<ControlPanelView> f({300, 200});
    PropertyWidget *a = f.add("a", 100);
    PropertyWidget *b = f.add("b", 100);
    PropertyWidget *c = f.add("c", 100);
    f.view->layoutWidgets();
    // Width at least 400; height the larger of the room and the widgets with margins.
    QCOMPARE(f.view->frameSizeF(), QSizeF(400, 315));
    QCOMPARE(f.view->childFrame(a).topLeft(), QPointF(0, 215));
    QCOMPARE(f.view->childFrame(b).topLeft(), QPointF(0, 110));
    QCOMPARE(f.view->childFrame(c).topLeft(), QPointF(0, 5));
    // A wider room widens it, and the scroll area's resize lays it out by itself.
    f.scroll.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.scroll));
    f.scroll.resize(600, 500);
    QTRY_COMPARE(f.view->frameSizeF(), QSizeF(600, 500));
    QCOMPARE(f.view->childFrame(a).topLeft(), QPointF(0, 400));
}

void tst_PropertiesView::widgetsKeepTheSizeTheyGaveThemselves()
{
    // Added with its header only, then built taller, as the controllers do; later
    // collapsed. Each layout resizes the view, which must not undo the widget's size.
    Fixture<ControlPanelView> f({400, 100});
    PropertyWidget *a = f.add("a", HEIGHT);
    f.view->layoutWidgets();
    PropertyWidget *b = f.add("b", HEIGHT);
    a->setFrameSize(QSizeF(WIDTH, 200));
    b->setFrameSize(QSizeF(WIDTH, 150));
    f.view->layoutWidgets();
    QCOMPARE(f.view->frameSizeF(), QSizeF(400, 360));
    QCOMPARE(f.view->childFrame(a), QRectF(0, 160, 400, 200));
    QCOMPARE(f.view->childFrame(b), QRectF(0, 5, 400, 150));
    QCOMPARE(f.view->widgetRect(a), QRect(0, 0, 400, 200));
    a->setFrameSize(QSizeF(WIDTH, HEIGHT));
    f.view->layoutWidgets();
    QCOMPARE(f.view->frameSizeF(), QSizeF(400, 195));
    QCOMPARE(f.view->childFrame(a), QRectF(0, 160, 400, HEIGHT));
    QCOMPARE(f.view->widgetRect(a), QRect(0, 0, 400, 35));
}

void tst_PropertiesView::emptyDashboardStoresEmptyArrays()
{
    Fixture<DashboardView> f({300, 30});
    f.view->layoutWidgets();
    QCOMPARE(f.view->frameSizeF(), QSizeF(400, 50));
    QVERIFY(!userDefaults().value("workspace_1").isValid()); // saveWidgets is off
    f.view->saveWidgets = true;
    f.view->layoutWidgets();
    for (const char *key : {"workspace_1", "workspace_breaks_1", "workspace_colours_1"}) {
        const QVariant stored = userDefaults().value(key);
        QVERIFY2(stored.isValid(), qPrintable(key));
        QCOMPARE(stored.toList(), QVariantList());
    }
}

void tst_PropertiesView::outsideAScrollAreaOnlyButtons()
{
    DashboardView view;
    view.setFrameSize({123, 45});
    QPushButton info;
    view.infoButton = &info;
    auto *widget = new PropertyWidget(&view, nullptr, "w", nullptr);
    view.addWidget(widget);
    view.saveWidgets = true;
    view.selectAllAction();
    QCOMPARE(view.frameSizeF(), QSizeF(123, 45));
    QVERIFY(info.isEnabled());
    QCOMPARE(widget->fillColor().alpha, 0.5);
    QVERIFY(!userDefaults().value("workspace_1").isValid());
}

void tst_PropertiesView::clickAndShiftClick()
{
    Fixture<DashboardView> f;
    PropertyWidget *a = f.add("a");
    PropertyWidget *b = f.add("b");
    PropertyWidget *c = f.add("c");
    f.view->layoutWidgets();

    f.view->mouseDownAt(f.centre(a), false);
    QCOMPARE(f.view->active.data(), a);
    QCOMPARE(f.view->selection.size(), size_t(1));
    QCOMPARE(a->fillColor().alpha, 0.5);
    QVERIFY(f.info->isEnabled() && f.up->isEnabled() && f.colours[3]->isEnabled());
    QVERIFY(f.brk->isEnabled());

    f.view->mouseDownAt(f.centre(c), true);
    QCOMPARE(f.view->active.data(), c);
    QCOMPARE(f.view->selection.size(), size_t(2));
    QVERIFY(!f.brk->isEnabled()); // two selected
    QCOMPARE(b->fillColor().alpha, 0.2);

    // Shift-click on a selected widget drops it and still makes it active; one remains.
    f.view->mouseDownAt(f.centre(a), true);
    QCOMPARE(f.view->active.data(), a);
    QCOMPARE(f.view->selection.size(), size_t(1));
    QCOMPARE(f.view->selection.front().data(), c);
    QCOMPARE(a->fillColor().alpha, 0.2);
    QVERIFY(f.brk->isEnabled());

    // A plain click on empty space empties everything.
    f.brk->setChecked(true);
    f.view->mouseDownAt(QPointF(900, 10), false);
    QVERIFY(!f.view->active);
    QVERIFY(f.view->selection.empty());
    QCOMPARE(c->fillColor().alpha, 0.2);
    for (QAbstractButton *button : {static_cast<QAbstractButton *>(f.info), static_cast<QAbstractButton *>(f.up),
                                    static_cast<QAbstractButton *>(f.down), static_cast<QAbstractButton *>(f.del),
                                    static_cast<QAbstractButton *>(f.brk), static_cast<QAbstractButton *>(f.colours[0])})
        QVERIFY(!button->isEnabled());
    QVERIFY(!f.brk->isChecked());

    // The control panel's view has no selection.
    Fixture<ControlPanelView> panel;
    PropertyWidget *p = panel.add("p");
    panel.view->layoutWidgets();
    panel.view->mouseDownAt(panel.centre(p), false);
    QVERIFY(panel.view->selection.empty());
}

void tst_PropertiesView::clicksThroughTheWidgetsChildren()
{
    Fixture<DashboardView> f;
    f.scroll.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.scroll));
    f.add("a");
    PropertyWidget *b = f.add("b");
    f.view->layoutWidgets();
    // The title label ignores the press: it reaches the view, mapped into it.
    QTest::mouseClick(b->titleField, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QCOMPARE(f.view->active.data(), b);
    QCOMPARE(f.view->selection.size(), size_t(1));
    // Shift on the view itself, at the widget's Qt position.
    QTest::mouseClick(f.view, Qt::LeftButton, Qt::ShiftModifier, f.view->widgetRect(b).center());
    QVERIFY(f.view->selection.empty());
    QCOMPARE(f.view->active.data(), b);
}

void tst_PropertiesView::moveUpAndDown_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("expected");
    QTest::newRow("2 and 3 up") << "23" << true << "231";
    QTest::newRow("1 and 2 down") << "12" << false << "312";
    QTest::newRow("first never moves up") << "1" << true << "123";
    QTest::newRow("last never moves down") << "3" << false << "123";
    QTest::newRow("1 and 3 up") << "13" << true << "132";
    QTest::newRow("1 and 3 down") << "13" << false << "213";
}

void tst_PropertiesView::moveUpAndDown()
{
    QFETCH(QString, selected);
    QFETCH(bool, up);
    QFETCH(QString, expected);
    Fixture<DashboardView> f;
    QHash<QString, PropertyWidget *> byName;
    for (const QString name : {"1", "2", "3"})
        byName[name] = f.add(name);
    f.view->saveWidgets = true;
    f.view->layoutWidgets();
    for (const QChar name : selected)
        f.view->mouseDownAt(f.centre(byName[name]), true);
    up ? f.view->upAction() : f.view->downAction();
    QCOMPARE(f.order().join(QString()), expected);
    // The store follows.
    QCOMPARE(userDefaults().value("workspace_1").toStringList().join(QString()), expected);
}

void tst_PropertiesView::dragAndDrop_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("released in its own slot") << "own" << "abcd";
    QTest::newRow("released over another widget") << "c" << "bacd";
    QTest::newRow("released over empty space") << "empty" << "bcda";
}

void tst_PropertiesView::dragAndDrop()
{
    QFETCH(QString, target);
    QFETCH(QString, expected);
    // One column of four: a at the top (400), then b, c, d. While a is dragged it takes
    // no room, so c sits at 295 to 395.
    Fixture<DashboardView> f({1000, 500});
    PropertyWidget *a = f.add("a");
    f.add("b");
    f.add("c");
    f.add("d");
    f.view->saveWidgets = true;
    f.view->layoutWidgets();
    const QPointF start = f.centre(a);
    f.view->mouseDownAt(start, false);
    QPointF end;
    if (target == "own")
        end = start + QPointF(10, 20);
    else if (target == "c")
        end = QPointF(200, 340);
    else
        end = QPointF(950, 20);
    // Several drag events, as the mouse sends them; deltas grow downward.
    QPointF at = start;
    for (int step = 1; step <= 4; ++step) {
        const QPointF next = start + (end - start) * step / 4.0;
        f.view->mouseDraggedTo(next, QPointF(next.x() - at.x(), -(next.y() - at.y())));
        at = next;
    }
    f.view->mouseUpAt();
    QCOMPARE(f.order().join(QString()), expected);
    QVERIFY(!f.view->dragging);
    QCOMPARE(userDefaults().value("workspace_1").toStringList().join(QString()), expected);
    // Every widget is back in the flow, the first at the top edge.
    QCOMPARE(f.view->childFrame(f.view->widgetList().front()).bottom(), 500.0);
}

void tst_PropertiesView::dragOpensAGapAboveThePointer()
{
    Fixture<DashboardView> f({1000, 500});
    PropertyWidget *a = f.add("a");
    PropertyWidget *b = f.add("b");
    PropertyWidget *c = f.add("c");
    f.view->layoutWidgets();
    f.view->mouseDownAt(f.centre(a), false);
    // Over c: a takes no room in the flow, b moves to the top, c (295 to 395 now) is
    // pushed 50 down.
    f.view->mouseDraggedTo(QPointF(200, 340), QPointF(0, 0));
    QVERIFY(f.view->dragged);
    QCOMPARE(f.view->above.data(), c);
    QCOMPARE(f.view->childFrame(b).topLeft(), QPointF(0, 400));
    QCOMPARE(f.view->childFrame(c).topLeft(), QPointF(0, 295 - 50));
    // Back inside its own slot (445 to 545): a 50-point gap stays where it was.
    f.view->mouseDraggedTo(QPointF(10, 480), QPointF(0, 0));
    QVERIFY(!f.view->dragged);
    QVERIFY(!f.view->above);
    QCOMPARE(f.view->childFrame(b).topLeft(), QPointF(0, 350));
    QCOMPARE(f.view->childFrame(c).topLeft(), QPointF(0, 245));
    // Locked: no drag at all.
    f.view->mouseUpAt();
    f.view->locked = true;
    const QRectF aFrame = f.view->childFrame(a);
    f.view->mouseDownAt(f.centre(a), false);
    f.view->mouseDraggedTo(QPointF(900, 10), QPointF(500, 100));
    QCOMPARE(f.view->childFrame(a), aFrame);
    QVERIFY(!f.view->dragging);
}

void tst_PropertiesView::coloursAndTheirCodes_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<qint64>("code");
    QTest::newRow("gray") << 0 << qint64(111);
    QTest::newRow("red") << 1 << qint64(100);
    QTest::newRow("green") << 2 << qint64(10);
    QTest::newRow("blue") << 3 << qint64(1);
    QTest::newRow("yellow") << 4 << qint64(110);
    QTest::newRow("magenta") << 5 << qint64(101);
    QTest::newRow("cyan") << 6 << qint64(11);
}

void tst_PropertiesView::coloursAndTheirCodes()
{
    QFETCH(int, button);
    QFETCH(qint64, code);
    Fixture<DashboardView> f;
    PropertyWidget *a = f.add("a");
    PropertyWidget *b = f.add("b");
    f.view->saveWidgets = true;
    f.view->layoutWidgets();
    f.view->mouseDownAt(f.centre(b), false);
    using Action = void (PropertiesView::*)();
    const std::array<Action, 7> actions{&PropertiesView::colourGrayAction,   &PropertiesView::colourRedAction,
                                        &PropertiesView::colourGreenAction,  &PropertiesView::colourBlueAction,
                                        &PropertiesView::colourYellowAction, &PropertiesView::colourMagentaAction,
                                        &PropertiesView::colourCyanAction};
    (f.view->*actions[size_t(button)])();
    QCOMPARE(b->fillColor().alpha, 0.5);
    QCOMPARE(PropertiesView::colourCode(b->fillColor()), code);
    QCOMPARE(userDefaults().value("workspace_colours_1").toList(), (QVariantList{qint64(111), code}));
    // Decoding gives the same components at alpha 0.2.
    widgets::RgbaF decoded = PropertiesView::colourFromCode(code);
    QCOMPARE(decoded.alpha, 0.2);
    decoded.alpha = 0.5;
    QCOMPARE(decoded, b->fillColor());
    QCOMPARE(a->fillColor(), (widgets::RgbaF{0.5, 0.5, 0.5, 0.2}));
    QCOMPARE(PropertiesView::colourFromCode(0), (widgets::RgbaF{0, 0, 0, 0.2}));
}

void tst_PropertiesView::storeFollowsEveryLayout()
{
    userDefaults().setValue("workspace", 3);
    Fixture<DashboardView> f;
    f.add("x @ D1", 100, true);
    f.add("y @ D2");
    f.view->saveWidgets = true;
    f.view->layoutWidgets();
    QCOMPARE(userDefaults().value("workspace_3").toStringList(), (QStringList{"x @ D1", "y @ D2"}));
    QCOMPARE(userDefaults().value("workspace_breaks_3").toList(), (QVariantList{true, false}));
    QCOMPARE(userDefaults().value("workspace_colours_3").toList(), (QVariantList{qint64(111), qint64(111)}));
    QVERIFY(!userDefaults().value("workspace_1").isValid());
    // A click is a layout too: the selected alpha is not stored.
    f.view->mouseDownAt(QPointF(10, 250), false);
    QCOMPARE(userDefaults().value("workspace_colours_3").toList(), (QVariantList{qint64(111), qint64(111)}));
}

void tst_PropertiesView::lockBlocksEditingButNotSelecting()
{
    Fixture<DashboardView> f;
    PropertyWidget *a = f.add("a");
    f.add("b");
    f.view->layoutWidgets();
    f.view->lockAction();
    QVERIFY(f.view->locked);
    // The button, the setting and the layout come in a later turn.
    QTRY_VERIFY(f.lock->isChecked());
    QCOMPARE(boolDefault("locked", false), true);
    QVERIFY(!a->button2->isEnabled());

    f.view->mouseDownAt(f.centre(a), false);
    QCOMPARE(f.view->selection.size(), size_t(1));
    QVERIFY(f.info->isEnabled());
    QVERIFY(!f.up->isEnabled() && !f.down->isEnabled() && !f.del->isEnabled() && !f.brk->isEnabled());
    QVERIFY(!f.colours[1]->isEnabled());
    f.view->downAction();
    f.view->deleteAction();
    QCOMPARE(f.order(), (QStringList{"a", "b"}));

    // A new dashboard view takes the lock from the settings when it wakes.
    DashboardView woken;
    QPushButton lock;
    lock.setCheckable(true);
    woken.lockButton = &lock;
    woken.awakeFromNib();
    QVERIFY(woken.locked && lock.isChecked());

    f.view->lockAction();
    QTRY_VERIFY(!f.lock->isChecked());
    QCOMPARE(boolDefault("locked", true), false);
    QVERIFY(a->button2->isEnabled());
}

void tst_PropertiesView::breakButtonFollowsTheActiveWidget()
{
    Fixture<DashboardView> f;
    PropertyWidget *a = f.add("a");
    PropertyWidget *b = f.add("b");
    f.view->layoutWidgets();
    f.view->mouseDownAt(f.centre(a), false);
    f.brk->setChecked(true);
    f.view->breakAction();
    QVERIFY(a->brk);
    QCOMPARE(f.view->childFrame(b).left(), 405.0);
    f.view->mouseDownAt(f.centre(b), false);
    QVERIFY(!f.brk->isChecked());
    f.view->mouseDownAt(f.centre(a), false);
    QVERIFY(f.brk->isChecked());
    f.brk->setChecked(false);
    f.view->breakAction();
    QVERIFY(!a->brk);
    QCOMPARE(f.view->childFrame(b).left(), 0.0);
}

void tst_PropertiesView::deleteAndSelectAll()
{
    Fixture<DashboardView> f;
    f.add("a");
    f.add("b");
    f.add("c");
    f.view->saveWidgets = true;
    f.view->layoutWidgets();
    f.view->selectAllAction();
    QCOMPARE(f.view->selection.size(), size_t(3));
    QCOMPARE(f.view->active->name, QString("a"));
    f.view->mouseDownAt(f.centre(f.view->widgetList()[1]), false);
    f.view->deleteAction();
    QCOMPARE(f.order(), (QStringList{"a", "c"}));
    QCOMPARE(userDefaults().value("workspace_1").toStringList(), (QStringList{"a", "c"}));
    // The removed widget left the selection: nothing acts on it any more.
    QVERIFY(f.view->selection.empty());
    QVERIFY(!f.del->isEnabled());
}

void tst_PropertiesView::widgetNamedIsTheFirstOfItsName()
{
    // Pinning a property twice gives two widgets of one name; the first in view order
    // counts, through every reordering and removal.
    Fixture<DashboardView> f;
    PropertyWidget *first = f.add("A");
    PropertyWidget *b = f.add("B");
    PropertyWidget *second = f.add("A");
    QCOMPARE(f.view->widgetNamed("A"), first);
    QCOMPARE(f.view->widgetNamed("B"), b);
    QCOMPARE(f.view->widgetNamed("C"), nullptr);
    f.view->insertWidget(second, 0);
    QCOMPARE(f.view->widgetNamed("A"), second);
    f.view->insertWidget(second, 3);
    QCOMPARE(f.view->widgetNamed("A"), first);
    f.view->removeWidget(first);
    QCOMPARE(f.view->widgetNamed("A"), second);
    // Deleted behind the view's back.
    delete second;
    QCOMPARE(f.view->widgetNamed("A"), nullptr);
    QCOMPARE(f.view->widgetNamed("B"), b);
    f.view->removeAllWidgets();
    QCOMPARE(f.view->widgetNamed("B"), nullptr);
    QCOMPARE(f.view->lastWidget(), nullptr);
}

void tst_PropertiesView::bandsHoldNeighboursInOneColumn()
{
    // One long column: appended, then a burst inserted in front one by one (a device
    // defining in reverse name order), then one in the middle of a band.
    Fixture<ControlPanelView> f({400, 300});
    std::vector<PropertyWidget *> first;
    for (int i = 0; i < 60; ++i)
        first.push_back(f.add(QStringLiteral("w%1").arg(i), 40));
    f.view->layoutWidgets();
    QCOMPARE(bandFault(f.view), QString());
    std::vector<const QWidget *> bands;
    for (PropertyWidget *w : first)
        bands.push_back(w->parentWidget());
    for (int i = 0; i < 40; ++i) {
        auto *widget = new PropertyWidget(f.view, nullptr, QStringLiteral("v%1").arg(i), nullptr);
        widget->setFrameSize(QSizeF(WIDTH, 40));
        f.view->insertWidget(widget, 0);
        f.view->layoutWidgets();
    }
    QCOMPARE(bandFault(f.view), QString());
    // Widgets already placed stay where they were: moving one between parents costs.
    for (size_t i = 0; i < first.size(); ++i)
        QCOMPARE(first[i]->parentWidget(), bands[i]);
    f.view->insertWidget(f.add("middle", 40), 70);
    f.view->layoutWidgets();
    QCOMPARE(bandFault(f.view), QString());

    // Columns: narrowing the room moves widgets into other columns, and the bands follow.
    Fixture<DashboardView> d({1300, 300});
    for (int i = 0; i < 40; ++i)
        d.add(QStringLiteral("d%1").arg(i), i % 3 ? 40 : 90, i == 7);
    d.view->layoutWidgets();
    QCOMPARE(bandFault(d.view), QString());
    d.scroll.resize(1300, 170);
    d.view->layoutWidgets();
    QCOMPARE(bandFault(d.view), QString());
    d.view->removeWidget(d.view->widgetList()[3]);
    d.view->layoutWidgets();
    QCOMPARE(bandFault(d.view), QString());
}

void tst_PropertiesView::bandsKeepTheirWidgetsAndTheFocus()
{
    Fixture<DashboardView> f({1300, 300});
    std::vector<PropertyWidget *> list;
    for (int i = 0; i < 12; ++i)
        list.push_back(f.add(QStringLiteral("w%1").arg(i), 90));
    f.view->layoutWidgets();
    f.scroll.show();
    QVERIFY(QTest::qWaitForWindowActive(&f.scroll));
    // A field being edited in the last widget, which a narrower room moves to another
    // column and so to another band: the edit keeps the keyboard and its text.
    auto *field = new QLineEdit(list.back()->contentView());
    field->setGeometry(10, 10, 100, 20);
    field->show();
    field->setFocus();
    QTest::keyClicks(field, "12");
    QTRY_VERIFY(field->hasFocus());
    const QWidget *band = list.back()->parentWidget();
    f.scroll.resize(1300, 200);
    QTRY_VERIFY(list.back()->parentWidget() != band);
    QCOMPARE(bandFault(f.view), QString());
    QVERIFY(field->hasFocus());
    QTest::keyClicks(field, "3");
    QCOMPARE(field->text(), QString("123"));

    // Dragged, a widget leaves its band to be drawn over the others; dropped, it is in
    // one again.
    PropertyWidget *moving = list[1];
    f.view->mouseDownAt(f.centre(moving), false);
    f.view->mouseDraggedTo(f.centre(list[4]), QPointF(400, 0));
    QCOMPARE(moving->parentWidget(), static_cast<QWidget *>(f.view));
    QCOMPARE(f.view->children().last(), moving);
    f.view->mouseUpAt();
    QCOMPARE(bandFault(f.view), QString());
}

QTEST_MAIN(tst_PropertiesView)
#include "tst_PropertiesView.moc"
