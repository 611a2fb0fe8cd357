// tst_ToolbarMenus.cpp: the toolbar items' menu forms and their commands mirroring
// the buttons, and the display modes that show them.
#include "ToolbarButton.h"
#include "ToolbarItem.h"
#include "ToolbarMenus.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using widgets::ToolbarDisplayMode;
using widgets::ToolbarItem;

namespace {

// A toolbar with three items: one with a view of buttons, one with a view and an
// empty label, one without a view. The last two start with a menu form of their own.
struct Fixture
{
    QToolBar toolbar;
    ToolbarItem *buttons = new ToolbarItem(QStringLiteral("Workspaces"));
    ToolbarItem *unlabelled = new ToolbarItem(QString());
    ToolbarItem *viewless = new ToolbarItem(QStringLiteral("Plain"));
    ToolbarButton *toggle = new ToolbarButton;
    // A plain QPushButton, so it has no tag. The tests still expect it listed, with a command that
    // is not checkable.
    QPushButton *push = new QPushButton;
    ToolbarButton *hidden = new ToolbarButton;
    // Has no tool tip, which the tests expect to keep it out of the menu.
    QPushButton *untipped = new QPushButton;

    Fixture()
    {
        auto *view = new QWidget;
        auto *row = new QHBoxLayout(view);
        auto *label = new QLabel(QStringLiteral("not a button"));
        label->setToolTip(QStringLiteral("Label"));
        row->addWidget(label);
        toggle->setToolTip(QStringLiteral("Lock"));
        toggle->setTag(1);
        toggle->setCheckable(true);
        push->setToolTip(QStringLiteral("Control panel"));
        hidden->setToolTip(QStringLiteral("Sound"));
        // A tag of -1 is what the tests expect to exclude this button even though it has a tool
        // tip.
        hidden->setTag(-1);
        // The row order is label, toggle, untipped, hidden, push. This order fixes the expected
        // command order: Lock, then Control panel.
        row->addWidget(toggle);
        row->addWidget(untipped);
        row->addWidget(hidden);
        row->addWidget(push);
        buttons->setView(view);

        unlabelled->setView(new QWidget);
        // The tests expect this form to survive setup, because the item has a view, even with an
        // empty label.
        unlabelled->setMenuFormRepresentation(new QAction(QStringLiteral("Kept")));
        // This item has no view, and the tests expect setup to leave it with no menu form at all.
        viewless->setMenuFormRepresentation(new QAction(QStringLiteral("Dropped")));

        toolbar.addWidget(buttons);
        toolbar.addWidget(unlabelled);
        toolbar.addWidget(viewless);
        // Runs after all three items are in the toolbar. Every test reads the menu forms only
        // after this.
        setupToolbarMenus(&toolbar);
    }

    QList<QAction *> commands() const
    {
        QAction *form = buttons->menuFormRepresentation();
        // Gives an empty list when there is no form or the form has no submenu. Callers that index
        // it therefore depend on the form existing.
        return form && form->menu() ? form->menu()->actions() : QList<QAction *>();
    }
};

// Keeps the actions' order, so comparing results checks order as well as titles.
QStringList titles(const QList<QAction *> &actions)
{
    QStringList result;
    for (QAction *action : actions)
        result.append(action->text());
    return result;
}

} // namespace

class tst_ToolbarMenus : public QObject
{
    Q_OBJECT
private slots:
    void menuFormListsTippedButtonsWithoutNegativeTags();
    void itemsWithoutViewOrLabel();
    void commandsMirrorTheirButtons();
    void choosingACommandClicksTheButton();
    void labelOnlyModeShowsTheMenuForm();
    void displayModeNumbers_data();
    void displayModeNumbers();
};

void tst_ToolbarMenus::menuFormListsTippedButtonsWithoutNegativeTags()
{
    Fixture f;
    QAction *form = f.buttons->menuFormRepresentation();
    QVERIFY(form);
    QCOMPARE(form->text(), QStringLiteral("Workspaces"));
    QVERIFY(form->menu());
    // In layout order; no label, no button without tool tip, no tag -1.
    QCOMPARE(titles(f.commands()), QStringList({"Lock", "Control panel"}));
    // The checkable button gives a checkable command, and the push button a plain one.
    QVERIFY(f.commands().at(0)->isCheckable());
    QVERIFY(!f.commands().at(1)->isCheckable());
}

void tst_ToolbarMenus::itemsWithoutViewOrLabel()
{
    Fixture f;
    QVERIFY(f.unlabelled->menuFormRepresentation());
    QCOMPARE(f.unlabelled->menuFormRepresentation()->text(), QStringLiteral("Kept"));
    QVERIFY(!f.viewless->menuFormRepresentation());
}

void tst_ToolbarMenus::commandsMirrorTheirButtons()
{
    Fixture f;
    QAction *lock = f.commands().at(0);
    QAction *panel = f.commands().at(1);
    QVERIFY(!lock->isChecked());
    // The check state flows from button to command, and the second step checks that it also flows
    // back.
    f.toggle->setChecked(true);
    QVERIFY(lock->isChecked());
    f.toggle->setChecked(false);
    QVERIFY(!lock->isChecked());

    QVERIFY(panel->isEnabled());
    // Only the disabled button's command changes, not the other one.
    f.push->setEnabled(false);
    QVERIFY(!panel->isEnabled());
    QVERIFY(lock->isEnabled());
    f.push->setEnabled(true);
    QVERIFY(panel->isEnabled());
    // Disabling the whole view disables every button, and so every command.
    f.buttons->view()->setEnabled(false);
    QVERIFY(!panel->isEnabled());
    QVERIFY(!lock->isEnabled());
    f.buttons->view()->setEnabled(true);
    QVERIFY(panel->isEnabled() && lock->isEnabled());
}

void tst_ToolbarMenus::choosingACommandClicksTheButton()
{
    Fixture f;
    QSignalSpy pushClicks(f.push, &QAbstractButton::clicked);
    QSignalSpy toggleClicks(f.toggle, &QAbstractButton::clicked);
    // Triggering the command emits clicked on its button exactly once.
    f.commands().at(1)->trigger();
    QCOMPARE(pushClicks.count(), 1);

    QAction *lock = f.commands().at(0);
    lock->trigger();
    QCOMPARE(toggleClicks.count(), 1);
    // The toggle flips, and the command's check state follows it on each trigger.
    QVERIFY(f.toggle->isChecked());
    QVERIFY(lock->isChecked());
    lock->trigger();
    QVERIFY(!f.toggle->isChecked());
    QVERIFY(!lock->isChecked());

    // A command whose button is gone does nothing.
    delete f.push;
    // Set to null so the fixture keeps no dangling pointer to the deleted button.
    f.push = nullptr;
    QAction *panel = f.commands().at(1);
    // The command stays in the menu after its button is deleted. The only requirement is that
    // triggering it has no effect and returns.
    panel->trigger();
}

void tst_ToolbarMenus::labelOnlyModeShowsTheMenuForm()
{
    Fixture f;
    QVERIFY(widgets::setToolbarDisplayMode(&f.toolbar, 3));
    QCOMPARE(widgets::toolbarDisplayMode(&f.toolbar), ToolbarDisplayMode::LabelOnly);
    QCOMPARE(f.toolbar.toolButtonStyle(), Qt::ToolButtonTextOnly);
    QCOMPARE(f.buttons->displayMode(), ToolbarDisplayMode::LabelOnly);
    QVERIFY(f.buttons->view()->isHidden());
    QVERIFY(!f.buttons->labelButton()->isHidden());
    QCOMPARE(f.buttons->labelButton()->text(), QStringLiteral("Workspaces"));
    // The label button opens the very same QMenu object as the menu form, so there is only one set
    // of commands.
    QCOMPARE(f.buttons->labelButton()->menu(), f.buttons->menuFormRepresentation()->menu());

    // Mode 2 brings the view back, hides the label button and sets the icon-only style.
    QVERIFY(widgets::setToolbarDisplayMode(&f.toolbar, 2));
    QVERIFY(!f.buttons->view()->isHidden());
    QVERIFY(f.buttons->labelButton()->isHidden());
    QCOMPARE(f.toolbar.toolButtonStyle(), Qt::ToolButtonIconOnly);

    // A number that is no mode changes nothing.
    QVERIFY(!widgets::setToolbarDisplayMode(&f.toolbar, -1));
    // After the rejected -1, the mode is still the icon-only one set before it.
    QCOMPARE(widgets::toolbarDisplayMode(&f.toolbar), ToolbarDisplayMode::IconOnly);
}

void tst_ToolbarMenus::displayModeNumbers_data()
{
    // A qint64 column, so -1 and 4 reach toolbarDisplayModeFromNumber without first being
    // narrowed.
    QTest::addColumn<qint64>("number");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("style");
    // Numbers 0 and 1 both map to the text-under-icon style.
    QTest::newRow("default") << qint64(0) << true << int(Qt::ToolButtonTextUnderIcon);
    QTest::newRow("icon and label") << qint64(1) << true << int(Qt::ToolButtonTextUnderIcon);
    QTest::newRow("icon only") << qint64(2) << true << int(Qt::ToolButtonIconOnly);
    QTest::newRow("label only") << qint64(3) << true << int(Qt::ToolButtonTextOnly);
    // The style value 0 in invalid rows is never compared, because valid is false.
    QTest::newRow("negative") << qint64(-1) << false << 0;
    QTest::newRow("too large") << qint64(4) << false << 0;
}

void tst_ToolbarMenus::displayModeNumbers()
{
    QFETCH(qint64, number);
    QFETCH(bool, valid);
    QFETCH(int, style);
    const auto mode = widgets::toolbarDisplayModeFromNumber(number);
    QCOMPARE(mode.has_value(), valid);
    if (valid) {
        // Round trip: the mode's numeric value equals the number it was made from.
        QCOMPARE(qint64(*mode), number);
        QCOMPARE(int(widgets::toolButtonStyle(*mode)), style);
    }
}

QTEST_MAIN(tst_ToolbarMenus)
#include "tst_ToolbarMenus.moc"
