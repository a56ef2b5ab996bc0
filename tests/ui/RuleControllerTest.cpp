// The rule dialog through its controls: the type choice, the validation texts
// in their order, and the servers kept with the rule.
#include "ui/RuleController.h"

#include "platform/SettingsKeys.h"
#include "ui/ServerController.h"

#include "support/UiTestSupport.h"

#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

using namespace sentrel;
using uitest::child;
using uitest::click;

namespace {

// Builds one server record that differs only in address and priority, with the URL and port 443
// fixed, to seed a rule's kRulePdpList.
QVariantMap server(const char *address, int priority) {
    return {{kPdpAddress, QString::fromUtf8(address)},
            {kPdpUrl, QStringLiteral("/_SentrelAgent/ccc")},
            {kPdpPort, 443},
            {kPdpPriority, priority}};
}

// Returns the label's text only while the label is shown, so leftover text in a hidden label
// compares equal to an empty QString rather than to an old message.
QString errorText(RuleController &dialog) {
    QLabel *error = child<QLabel>(dialog.window(), "errorMessage");
    return error->isVisible() ? error->text() : QString();
}

// Adds a server the way a user would: addButton opens the server dialog, and serverController() is
// non-null only while that dialog exists. Only the address is typed, so port and priority keep the
// server dialog's defaults of 443 and 100. The ASSERT_NE returns only from this helper. settle
// lets the server dialog's closing finish before the rule dialog is checked.
void addServer(RuleController &dialog, const char *address) {
    click(dialog.window(), "addButton");
    ServerController *serverDialog = dialog.serverController();
    ASSERT_NE(serverDialog, nullptr);
    uitest::type(serverDialog->window(), "ipv4AddressField", QString::fromUtf8(address));
    click(serverDialog->window(), "okButton");
    uitest::settle();
}

} // namespace

TEST(RuleDialogTest, ANewRuleIsValidatedInOrder) {
    RuleController dialog(nullptr);
    dialog.showDialog();
    QWidget *w = dialog.window();
    // A fresh controller reports newRule() and ruleType() 2, with neither radio button checked;
    // clicking ipv4 gives 0 and clicking default gives 1.
    EXPECT_TRUE(dialog.newRule());
    EXPECT_EQ(dialog.ruleType(), 2);
    EXPECT_FALSE(child<QRadioButton>(w, "ipv4RadioButton")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(w, "defaultRadioButton")->isChecked());
    EXPECT_FALSE(child<QLabel>(w, "errorMessage")->isVisible());

    // Each click on OK reports only the first unmet requirement, in the order type, IP address,
    // mask, servers, so the steps below must fill them in that order to see each text.
    click(w, "okButton");
    EXPECT_EQ(errorText(dialog), QStringLiteral("Please select rule type"));
    click(w, "ipv4RadioButton");
    EXPECT_EQ(dialog.ruleType(), 0);
    click(w, "okButton");
    EXPECT_EQ(errorText(dialog), QStringLiteral("Please fill in an IP address"));
    uitest::type(w, "ipv4AddressField", "192.168.1.0");
    click(w, "okButton");
    EXPECT_EQ(errorText(dialog), QStringLiteral("Please fill in the address mask"));
    uitest::type(w, "ipv4MaskField", "255.255.255.0");
    click(w, "okButton");
    EXPECT_EQ(errorText(dialog), QStringLiteral("Please add servers"));
    // A failed check leaves the dialog open, so the user can correct the field and press OK again.
    EXPECT_TRUE(w->isVisible());

    addServer(dialog, "pdp.example.com");
    click(w, "okButton");
    // Once every check passes, OK hides the window, and ruleParams() carries the typed address and
    // mask and the one added server.
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(dialog.ruleParams().value(kRuleSourceIp), QStringLiteral("192.168.1.0"));
    EXPECT_EQ(dialog.ruleParams().value(kRuleSourceNetMask), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(dialog.ruleParams().value(kRulePdpList).toList().size(), 1);
}

TEST(RuleDialogTest, ChoosingTheDefaultTypeEmptiesAndDisablesTheNetwork) {
    RuleController dialog(nullptr);
    dialog.showDialog();
    QWidget *w = dialog.window();
    click(w, "ipv4RadioButton");
    uitest::type(w, "ipv4AddressField", "10.0.0.0");
    uitest::type(w, "ipv4MaskField", "255.0.0.0");
    // Switching to the default type clears the address and mask already typed and disables both
    // fields, so a default rule never keeps network values.
    click(w, "defaultRadioButton");
    EXPECT_EQ(dialog.ruleType(), 1);
    EXPECT_TRUE(child<QLineEdit>(w, "ipv4AddressField")->text().isEmpty());
    EXPECT_TRUE(child<QLineEdit>(w, "ipv4MaskField")->text().isEmpty());
    EXPECT_FALSE(child<QLineEdit>(w, "ipv4AddressField")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(w, "ipv4MaskField")->isEnabled());
    // A default rule needs no servers.
    click(w, "okButton");
    EXPECT_FALSE(w->isVisible());
    // The source IP is stored as an empty string for a default rule.
    EXPECT_EQ(dialog.ruleParams().value(kRuleSourceIp), QString());
    // Going back to the ipv4 type enables the fields again.
    click(w, "ipv4RadioButton");
    EXPECT_TRUE(child<QLineEdit>(w, "ipv4AddressField")->isEnabled());
}

TEST(RuleDialogTest, AnExistingRuleKeepsItsType) {
    const QVariantMap ipv4{{kRuleOrder, 1},
                           {kRuleType, 0},
                           {kRuleSourceIp, QStringLiteral("172.16.0.0")},
                           {kRuleSourceNetMask, QStringLiteral("255.240.0.0")},
                           {kRulePdpList, QVariantList{server("a", 10)}}};
    // No showDialog() call comes first: the constructor already fills the controls from the rule
    // map.
    RuleController ipv4Dialog(nullptr, ipv4);
    QWidget *w = ipv4Dialog.window();
    EXPECT_FALSE(ipv4Dialog.newRule());
    EXPECT_TRUE(child<QRadioButton>(w, "ipv4RadioButton")->isChecked());
    // Both type buttons are disabled for an existing rule, so its type cannot be changed.
    EXPECT_FALSE(child<QRadioButton>(w, "ipv4RadioButton")->isEnabled());
    EXPECT_FALSE(child<QRadioButton>(w, "defaultRadioButton")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(w, "ipv4AddressField")->text(), QStringLiteral("172.16.0.0"));
    EXPECT_EQ(child<QLineEdit>(w, "ipv4MaskField")->text(), QStringLiteral("255.240.0.0"));
    // Edit and remove stay disabled until a server row is selected.
    EXPECT_FALSE(child<QPushButton>(w, "editButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(w, "removeButton")->isEnabled());

    // A default rule with an empty server list opens with its network fields disabled, as it does
    // after the type is switched by hand.
    const QVariantMap defaultRule{{kRuleOrder, 2}, {kRuleType, 1}, {kRulePdpList, QVariantList{}}};
    RuleController defaultDialog(nullptr, defaultRule);
    QWidget *d = defaultDialog.window();
    EXPECT_TRUE(child<QRadioButton>(d, "defaultRadioButton")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(d, "ipv4RadioButton")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(d, "ipv4AddressField")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(d, "ipv4MaskField")->isEnabled());
}

TEST(RuleDialogTest, ServerTableAndRemoval) {
    const QVariantMap rule{{kRuleOrder, 1},
                           {kRuleType, 0},
                           {kRuleSourceIp, QStringLiteral("10.0.0.0")},
                           {kRuleSourceNetMask, QStringLiteral("255.0.0.0")},
                           {kRulePdpList, QVariantList{server("a", 10), server("b", 20)}}};
    RuleController dialog(nullptr, rule);
    dialog.showDialog();
    // tableView(column id, row) gives the cell value for that row; a column id it does not know
    // yields "N/A" instead of failing.
    EXPECT_EQ(dialog.numberOfRowsInTableView(), 2);
    EXPECT_EQ(dialog.tableView("AddressCellId", 1), QStringLiteral("b"));
    EXPECT_EQ(dialog.tableView("PortCellId", 1), 443);
    EXPECT_EQ(dialog.tableView("PriorityCellId", 1), 20);
    EXPECT_EQ(dialog.tableView("SomethingElse", 1), QStringLiteral("N/A"));

    QWidget *w = dialog.window();
    // Selecting a row is what enables edit and remove.
    uitest::selectRow(w, "serversListView", 0);
    EXPECT_TRUE(child<QPushButton>(w, "editButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "removeButton")->isEnabled());
    // Removing row 0 drops "a", leaves "b", and clears the selection, so remove becomes disabled
    // again.
    click(w, "removeButton");
    ASSERT_EQ(dialog.serversList().size(), 1);
    EXPECT_EQ(dialog.serversList().first().toMap().value(kPdpAddress), QStringLiteral("b"));
    EXPECT_FALSE(child<QPushButton>(w, "removeButton")->isEnabled());
    // With nothing selected, remove and edit change nothing.
    dialog.removeButtonClick();
    dialog.editButtonClick();
    EXPECT_EQ(dialog.serversList().size(), 1);
    // With no row selected, editButtonClick opens no server dialog, so serverController() stays
    // null.
    EXPECT_EQ(dialog.serverController(), nullptr);
    // A priority index beyond the list is refused.
    dialog.overrideServer(server("x", 1), 5);
    // reOrderListWithServer ignores the out-of-range index and places "y" by its priority: 1 is
    // lower than b's 20, so "y" ends up first and the list grows to 2.
    dialog.reOrderListWithServer(server("y", 1), 5);
    ASSERT_EQ(dialog.serversList().size(), 2);
    EXPECT_EQ(dialog.serversList().first().toMap().value(kPdpAddress), QStringLiteral("y"));
}

TEST(RuleDialogTest, ClosingTheRuleDialogClosesItsServerDialog) {
    // Both controllers are created on the heap without an owner and checked through QPointer,
    // which becomes null when the object is deleted. Once settle has run, closing the rule window
    // has destroyed both the rule controller and the server dialog it opened.
    QPointer<RuleController> dialog = new RuleController(nullptr);
    dialog->showDialog();
    click(dialog->window(), "addButton");
    QPointer<ServerController> serverDialog = dialog->serverController();
    ASSERT_TRUE(serverDialog);
    EXPECT_TRUE(serverDialog->window()->isVisible());
    // The server dialog is modal: the rule dialog goes away only when its own
    // parent closes it.
    dialog->window()->close();
    uitest::settle();
    EXPECT_TRUE(serverDialog.isNull());
    EXPECT_TRUE(dialog.isNull());
}
