// The rule-base window through its controls: the rule table, adding, editing
// and removing rules with the default rule kept last and "rule_order" kept in
// step, the check box, and the pending keys written by OK only.
#include "ui/AdvancedController.h"

#include "platform/SettingsKeys.h"
#include "ui/RuleController.h"
#include "ui/ServerController.h"

#include "support/UiTestSupport.h"

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

using namespace sentrel;
using uitest::child;
using uitest::click;

namespace {

// A server record whose address is the only varying field; the table's servers cell joins these
// addresses with ';', as "a;b;c" shows below.
QVariantMap server(const char *address) {
    return {{kPdpAddress, QString::fromUtf8(address)},
            {kPdpUrl, QStringLiteral("/_SentrelAgent/ccc")},
            {kPdpPort, 443},
            {kPdpPriority, 100}};
}

// An IPv4 rule (type 0) with a /24 mask. By default it has one server, "pdp". Passing {} gives a
// rule with no servers, whose servers cell is empty.
QVariantMap ipv4Rule(int order, const char *source, QVariantList servers = {server("pdp")}) {
    return {{kRuleOrder, order},
            {kRuleType, 0},
            {kRuleSourceIp, QString::fromUtf8(source)},
            {kRuleSourceNetMask, QStringLiteral("255.255.255.0")},
            {kRulePdpList, servers}};
}

// The default rule is type 1 with an empty source and mask, which is why layout() and the table
// show it as DEFAULT.
QVariantMap defaultRule(int order) {
    return {{kRuleOrder, order},
            {kRuleType, 1},
            {kRuleSourceIp, QString()},
            {kRuleSourceNetMask, QString()},
            {kRulePdpList, QVariantList{server("fallback")}}};
}

// "source_ip:rule_order" of every rule in the working copy.
QString layout(const AdvancedController &editor) {
    QStringList rules;
    for (const QVariantMap &rule : editor.rules()) {
        const QString source = rule.value(kRuleSourceIp).toString();
        rules << QStringLiteral("%1:%2").arg(source.isEmpty() ? QStringLiteral("DEFAULT") : source,
                                             rule.value(kRuleOrder).toString());
    }
    return rules.join(u' ');
}

// Opens the rule dialog for a new rule, fills it and confirms it.
void addRule(AdvancedController &editor, const char *type, const char *source = nullptr) {
    // A failed ASSERT here returns only from addRule, not from the calling test. The later layout
    // checks then report the failure.
    click(editor.window(), "addButton");
    RuleController *dialog = editor.ruleController();
    ASSERT_NE(dialog, nullptr);
    QWidget *w = dialog->window();
    // The type argument is the object name of the radio button to tick, "ipv4RadioButton" or
    // "defaultRadioButton".
    click(w, type);
    if (source) {
        uitest::type(w, "ipv4AddressField", QString::fromUtf8(source));
        uitest::type(w, "ipv4MaskField", "255.255.255.0");
        // Only an IPv4 rule gets an address, a mask and a server here. A default rule is confirmed
        // with an empty server list, which the last test of default insertion checks.
        dialog->reOrderListWithServer(server("added"), -1);
    }
    click(w, "okButton");
}

// The settings come before the editor, so the editor is destroyed first and never outlives the
// settings it was given. open() resets any earlier editor and shows a new one. After OK or Cancel
// the tests call release(), because the controller is gone by then: alive turns null after Cancel.
struct Editor {
    uitest::TestSettings t;
    std::unique_ptr<AdvancedController, void (*)(AdvancedController *)> editor{
        nullptr, [](AdvancedController *e) { delete e; }};
    AdvancedController &open() {
        editor.reset(new AdvancedController(nullptr, t.settings));
        editor->showDialog();
        return *editor;
    }
};

} // namespace

// The controller is built without showDialog and without advanced mode, yet the table still holds
// all three rules. IdCellId gives the order as an int, and an unknown column id yields "N/A".
TEST(RuleBaseWindowTest, TheTableShowsEachRule) {
    uitest::TestSettings t;
    QVariantMap noServers = ipv4Rule(2, "10.0.0.0", {});
    t.settings.setObject(QVariantList{ipv4Rule(1, "192.168.1.0", {server("a"), server("b"), server("c")}),
                                      noServers, defaultRule(3)},
                         kPDPRuleBase);
    AdvancedController editor(nullptr, t.settings);
    ASSERT_EQ(editor.numberOfRowsInTableView(), 3);
    EXPECT_EQ(editor.tableView("IdCellId", 0), 1);
    EXPECT_EQ(editor.tableView("RuleCellId", 0), QStringLiteral("192.168.1.0"));
    EXPECT_EQ(editor.tableView("IdentityServersCellId", 0), QStringLiteral("a;b;c"));
    EXPECT_EQ(editor.tableView("IdentityServersCellId", 1), QString());
    EXPECT_EQ(editor.tableView("RuleCellId", 2), QStringLiteral("DEFAULT"));
    EXPECT_EQ(editor.tableView("IdCellId", 2), 3);
    EXPECT_EQ(editor.tableView("Other", 0), QStringLiteral("N/A"));
    // The view shows the same cells.
    QTableView *view = child<QTableView>(editor.window(), "rulesListView");
    // In the view, column 1 holds the rule's source and column 2 its servers.
    EXPECT_EQ(view->model()->index(2, 1).data().toString(), QStringLiteral("DEFAULT"));
    EXPECT_EQ(view->model()->index(0, 2).data().toString(), QStringLiteral("a;b;c"));
}

// The new rule takes order 2 and the default rule moves from 2 to 3, so the default stays last.
TEST(RuleBaseWindowTest, NewRulesGoBeforeTheDefaultRule) {
    Editor e;
    e.t.settings.setBool(true, kAdvancedMode);
    e.t.settings.setObject(QVariantList{ipv4Rule(1, "192.168.1.0"), defaultRule(2)}, kPDPRuleBase);
    AdvancedController &editor = e.open();

    addRule(editor, "ipv4RadioButton", "10.1.0.0");
    EXPECT_EQ(layout(editor), QStringLiteral("192.168.1.0:1 10.1.0.0:2 DEFAULT:3"));

    // A second default rule is refused.
    addRule(editor, "defaultRadioButton");
    // The refused dialog stays open with its error message. Cancel then leaves the three rules as
    // they were.
    RuleController *dialog = editor.ruleController();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(child<QLabel>(dialog->window(), "errorMessage")->text(),
              QStringLiteral("Default rule already exists"));
    EXPECT_TRUE(dialog->window()->isVisible());
    click(dialog->window(), "cancelButton");
    uitest::settle();
    EXPECT_EQ(layout(editor), QStringLiteral("192.168.1.0:1 10.1.0.0:2 DEFAULT:3"));

    // Without one, a default rule is appended.
    uitest::selectRow(editor.window(), "rulesListView", 2);
    click(editor.window(), "removeButton");
    addRule(editor, "defaultRadioButton");
    uitest::settle();
    EXPECT_EQ(layout(editor), QStringLiteral("192.168.1.0:1 10.1.0.0:2 DEFAULT:3"));
    EXPECT_EQ(editor.rules().last().value(kRuleType).toInt(), 1);
    EXPECT_TRUE(editor.rules().last().value(kRulePdpList).toList().isEmpty());
}

TEST(RuleBaseWindowTest, RemovingARuleRenumbersTheRest) {
    Editor e;
    e.t.settings.setBool(true, kAdvancedMode);
    e.t.settings.setObject(QVariantList{ipv4Rule(1, "10.0.1.0"), ipv4Rule(2, "10.0.2.0"),
                                        ipv4Rule(3, "10.0.3.0"), defaultRule(4)},
                           kPDPRuleBase);
    AdvancedController &editor = e.open();
    QWidget *w = editor.window();
    // Remove is enabled only while a row is selected. The selection is cleared by the removal, so
    // the button is disabled again afterwards.
    EXPECT_FALSE(child<QPushButton>(w, "removeButton")->isEnabled());
    uitest::selectRow(w, "rulesListView", 1);
    EXPECT_TRUE(child<QPushButton>(w, "removeButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "editButton")->isEnabled());
    click(w, "removeButton");
    EXPECT_EQ(layout(editor), QStringLiteral("10.0.1.0:1 10.0.3.0:2 DEFAULT:3"));
    EXPECT_FALSE(child<QPushButton>(w, "removeButton")->isEnabled());
    // Nothing selected: nothing removed.
    editor.removeButtonClick();
    EXPECT_EQ(editor.rules().size(), 3);
}

// The edited rule keeps order 2 and type 0, and its new server "second" follows "pdp".
TEST(RuleBaseWindowTest, EditingARulePutsItBackInItsPlace) {
    Editor e;
    e.t.settings.setBool(true, kAdvancedMode);
    e.t.settings.setObject(QVariantList{ipv4Rule(1, "10.0.1.0"), ipv4Rule(2, "10.0.2.0"), defaultRule(3)},
                           kPDPRuleBase);
    AdvancedController &editor = e.open();
    uitest::selectRow(editor.window(), "rulesListView", 1);
    click(editor.window(), "editButton");
    RuleController *dialog = editor.ruleController();
    ASSERT_NE(dialog, nullptr);
    // A rule opened through Edit is not new, unlike one opened through Add.
    EXPECT_FALSE(dialog->newRule());
    uitest::type(dialog->window(), "ipv4AddressField", "10.0.9.0");
    click(dialog->window(), "addButton");
    uitest::type(dialog->serverController()->window(), "ipv4AddressField", "second");
    click(dialog->serverController()->window(), "okButton");
    uitest::settle();
    click(dialog->window(), "okButton");
    uitest::settle();
    EXPECT_EQ(layout(editor), QStringLiteral("10.0.1.0:1 10.0.9.0:2 DEFAULT:3"));
    EXPECT_EQ(editor.tableView("IdentityServersCellId", 1), QStringLiteral("pdp;second"));
    EXPECT_EQ(editor.rules().at(1).value(kRuleType).toInt(), 0);

    // A record whose order points outside the list changes nothing.
    QVariantMap stray = ipv4Rule(0, "1.2.3.4");
    editor.overrideRule(stray);
    stray.insert(kRuleOrder, 4);
    editor.overrideRule(stray);
    EXPECT_EQ(layout(editor), QStringLiteral("10.0.1.0:1 10.0.9.0:2 DEFAULT:3"));
}

// Edits in nested dialogs land in the dialog one level up. The server dialog's OK changes only the
// rule dialog's server list, as the port check shows.
TEST(RuleBaseWindowTest, NestedCancelLeavesTheWorkingCopyUnchanged) {
    Editor e;
    e.t.settings.setBool(true, kAdvancedMode);
    e.t.settings.setObject(QVariantList{ipv4Rule(1, "10.0.1.0"), defaultRule(2)}, kPDPRuleBase);
    AdvancedController &editor = e.open();
    const QList<QVariantMap> before = editor.rules();

    uitest::selectRow(editor.window(), "rulesListView", 0);
    click(editor.window(), "editButton");
    RuleController *dialog = editor.ruleController();
    ASSERT_NE(dialog, nullptr);
    uitest::type(dialog->window(), "ipv4AddressField", "172.16.0.0");
    uitest::selectRow(dialog->window(), "serversListView", 0);
    click(dialog->window(), "editButton");
    ServerController *serverDialog = dialog->serverController();
    ASSERT_NE(serverDialog, nullptr);
    uitest::type(serverDialog->window(), "portField", "8443");
    click(serverDialog->window(), "okButton"); // confirmed into the rule dialog's copy...
    uitest::settle();
    EXPECT_EQ(dialog->serversList().first().toMap().value(kPdpPort), 8443);
    uitest::selectRow(dialog->window(), "serversListView", 0);
    click(dialog->window(), "removeButton");
    // Cancelling the rule dialog drops the new port, the removed server and the new address
    // together. The controller also drops the dialog, so ruleController() is null.
    click(dialog->window(), "cancelButton"); // ...and dropped with it
    uitest::settle();
    EXPECT_EQ(editor.ruleController(), nullptr);
    EXPECT_EQ(editor.rules(), before);
}

// Cancel writes no pending key and deletes the controller, which is why alive turns null.
// release() keeps the unique_ptr from deleting it a second time.
TEST(RuleBaseWindowTest, OkWritesThePendingKeysAndCancelNothing) {
    Editor e;
    const QVariantList stored{ipv4Rule(1, "10.0.1.0"), defaultRule(2)};
    e.t.settings.setBool(true, kAdvancedMode);
    e.t.settings.setObject(stored, kPDPRuleBase);

    AdvancedController *editor = &e.open();
    QPointer<AdvancedController> alive = editor;
    uitest::selectRow(editor->window(), "rulesListView", 0);
    click(editor->window(), "removeButton");
    click(editor->window(), "cancelButton");
    uitest::settle();
    e.editor.release();
    EXPECT_TRUE(alive.isNull());
    EXPECT_FALSE(e.t.settings.objectForKey(kPDPRuleBaseNew).isValid());
    EXPECT_FALSE(e.t.settings.objectForKey(kAdvancedModeNew).isValid());

    // Reopened: the stored rule base again.
    editor = &e.open();
    EXPECT_EQ(layout(*editor), QStringLiteral("10.0.1.0:1 DEFAULT:2"));
    EXPECT_TRUE(child<QCheckBox>(editor->window(), "useAdvancedCheckBox")->isChecked());
    uitest::selectRow(editor->window(), "rulesListView", 0);
    click(editor->window(), "removeButton");
    // OK writes only the pending keys, never kPDPRuleBase itself. The one remaining rule, the
    // default, has been renumbered from 2 to 1.
    click(editor->window(), "okButton");
    uitest::settle();
    e.editor.release();
    EXPECT_TRUE(e.t.settings.boolForKey(kAdvancedModeNew));
    const QVariantList pending = e.t.settings.arrayForKey(kPDPRuleBaseNew);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first().toMap().value(kRuleOrder).toInt(), 1);
    EXPECT_EQ(pending.first().toMap().value(kRuleType).toInt(), 1);
    EXPECT_EQ(e.t.settings.arrayForKey(kPDPRuleBase), stored);

    // Reopened: the pending rule base is preferred.
    editor = &e.open();
    EXPECT_EQ(layout(*editor), QStringLiteral("DEFAULT:1"));
}

// Only one IPv4 rule is stored here, with no default rule. OK still writes it.
TEST(RuleBaseWindowTest, UntickingAdvancedModeDisablesTheTableAndOkStillStoresTheRules) {
    Editor e;
    e.t.settings.setBool(true, kAdvancedMode);
    e.t.settings.setObject(QVariantList{ipv4Rule(1, "10.0.1.0")}, kPDPRuleBase);
    AdvancedController &editor = e.open();
    QWidget *w = editor.window();
    EXPECT_TRUE(child<QTableView>(w, "rulesListView")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "addButton")->isEnabled());
    uitest::selectRow(w, "rulesListView", 0);
    EXPECT_TRUE(child<QPushButton>(w, "editButton")->isEnabled());

    // Unticking the box disables the table and all three buttons and clears the selection, so a
    // hidden selection cannot feed Edit or Remove.
    click(w, "useAdvancedCheckBox");
    EXPECT_FALSE(child<QTableView>(w, "rulesListView")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(w, "addButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(w, "editButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(w, "removeButton")->isEnabled());
    EXPECT_EQ(uitest::child<QTableView>(w, "rulesListView")->selectionModel()->selectedRows().size(), 0);

    click(w, "okButton");
    uitest::settle();
    e.editor.release();
    EXPECT_FALSE(e.t.settings.boolForKey(kAdvancedModeNew));
    // The key is checked for validity because boolForKey would also read false if the key were
    // absent. OK must really store false.
    EXPECT_TRUE(e.t.settings.objectForKey(kAdvancedModeNew).isValid());
    EXPECT_EQ(e.t.settings.arrayForKey(kPDPRuleBaseNew).size(), 1);
}
