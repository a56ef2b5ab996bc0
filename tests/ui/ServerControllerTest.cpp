// The server dialog through its fields: the defaults of a new server, the
// validation texts in their order, and the record it hands back.
#include "ui/ServerController.h"

#include "platform/SettingsKeys.h"
#include "ui/RuleController.h"

#include "support/UiTestSupport.h"

#include <QPointer>

using namespace sentrel;
using uitest::child;
using uitest::click;

namespace {

// Builds a server record with a chosen port and priority and the fixed URL, for seeding a rule's
// server list.
QVariantMap server(const char *address, int port, int priority) {
    return {{kPdpAddress, QString::fromUtf8(address)},
            {kPdpUrl, QStringLiteral("/_SentrelAgent/ccc")},
            {kPdpPort, port},
            {kPdpPriority, priority}};
}

} // namespace

TEST(ServerDialogTest, ANewServerStartsWithPort443AndPriority100) {
    // Held through QPointer because cancelling deletes the controller; once settle has run, the
    // pointer being null proves that.
    QPointer<ServerController> dialog = new ServerController(nullptr);
    dialog->showDialog();
    EXPECT_EQ(child<QLineEdit>(dialog->window(), "portField")->text(), QStringLiteral("443"));
    EXPECT_EQ(child<QLineEdit>(dialog->window(), "priorityField")->text(), QStringLiteral("100"));
    EXPECT_TRUE(child<QLineEdit>(dialog->window(), "ipv4AddressField")->text().isEmpty());
    EXPECT_FALSE(child<QLabel>(dialog->window(), "errorMessage")->isVisible());
    // The server dialog is modal, so the rule dialog behind it cannot be used until it closes.
    EXPECT_TRUE(dialog->window()->isModal());
    click(dialog->window(), "cancelButton");
    uitest::settle();
    EXPECT_TRUE(dialog.isNull());
}

// Each case fills all three fields on a fresh dialog and presses OK; error names the expected
// message, or null when the input must be accepted.
TEST(ServerDialogTest, ValidationTextsInTheirOrder) {
    struct Case {
        const char *address, *port, *priority;
        const char *error; // null: accepted
    };
    const char *portText = "Please fill in a valid port (1-65535)";
    const char *priorityText = "Please fill in a valid priority (1-100)";
    // Checks run in the order address, port, priority, and only the first failure is shown. In the
    // first case the port and priority are also invalid, yet only the address text appears.
    // Non-numeric, partly numeric, empty and oversized port texts all give the port message; "
    // 8443 " passes because surrounding spaces are trimmed.
    const Case cases[] = {
        {"", "0", "0", "Please fill in an IP address"},
        {"pdp", "0", "0", portText},
        {"pdp", "65536", "100", portText},
        {"pdp", "70000", "100", portText},
        {"pdp", "4295032831", "100", portText},
        {"pdp", "abc", "100", portText},
        {"pdp", "44x", "100", portText},
        {"pdp", "", "100", portText},
        {"pdp", "99999999999999999999", "100", portText},
        {"pdp", "443", "0", priorityText},
        {"pdp", "443", "101", priorityText},
        {"pdp", "443", "-1", priorityText},
        {"pdp", "1", "1", nullptr},
        {"pdp", "65535", "100", nullptr},
        {"pdp", " 8443 ", "50", nullptr},
    };
    for (const Case &c : cases) {
        // Labels any failure with the three inputs of the case.
        SCOPED_TRACE(std::string(c.address) + " / " + c.port + " / " + c.priority);
        QPointer<ServerController> dialog = new ServerController(nullptr);
        dialog->showDialog();
        uitest::type(dialog->window(), "ipv4AddressField", QString::fromUtf8(c.address));
        uitest::type(dialog->window(), "portField", QString::fromUtf8(c.port));
        uitest::type(dialog->window(), "priorityField", QString::fromUtf8(c.priority));
        click(dialog->window(), "okButton");
        // A rejected case keeps the window open with the message shown; the test closes it by
        // hand, and the controller is deleted just as after an accepted case.
        if (c.error) {
            QLabel *error = child<QLabel>(dialog->window(), "errorMessage");
            EXPECT_TRUE(error->isVisible());
            EXPECT_EQ(error->text(), QString::fromUtf8(c.error));
            EXPECT_TRUE(dialog->window()->isVisible());
            dialog->window()->close();
        } else {
            // An accepted case hides the window, and serverParams() holds the port parsed from the
            // trimmed text, e.g. " 8443 " gives 8443.
            EXPECT_FALSE(dialog->window()->isVisible());
            ASSERT_TRUE(dialog->serverParams().has_value());
            EXPECT_EQ(dialog->serverParams()->value(kPdpPort).toInt(),
                      QString::fromUtf8(c.port).trimmed().toInt());
        }
        uitest::settle();
        // Every case, accepted or rejected, ends with the controller deleted.
        EXPECT_TRUE(dialog.isNull());
    }
}

TEST(ServerDialogTest, NewAndEditedServersReachTheRuleDialogInPriorityOrder) {
    // Servers a(10) b(20) c(20): a new one of priority 20 goes after b and c;
    // editing only a port keeps the place; a changed priority moves the server
    // after all of lower or equal priority.
    QVariantMap rule{
        {kRuleOrder, 1},
        {kRuleType, 0},
        {kRuleSourceIp, QStringLiteral("10.0.0.0")},
        {kRuleSourceNetMask, QStringLiteral("255.0.0.0")},
        {kRulePdpList, QVariantList{server("a", 443, 10), server("b", 443, 20), server("c", 443, 20)}}};
    RuleController ruleDialog(nullptr, rule);
    ruleDialog.showDialog();
    QWidget *w = ruleDialog.window();
    // Reads the server order as a comma-joined list of addresses, so each step can check the whole
    // order at once.
    const auto addresses = [&] {
        QStringList list;
        for (const QVariant &s : ruleDialog.serversList())
            list << s.toMap().value(kPdpAddress).toString();
        return list.join(u',');
    };
    // Only the address and priority are typed; the port stays at the default 443.
    const auto addServer = [&](const char *address, const char *priority) {
        click(w, "addButton");
        ServerController *dialog = ruleDialog.serverController();
        ASSERT_NE(dialog, nullptr);
        uitest::type(dialog->window(), "ipv4AddressField", QString::fromUtf8(address));
        uitest::type(dialog->window(), "priorityField", QString::fromUtf8(priority));
        click(dialog->window(), "okButton");
        uitest::settle();
    };
    const auto editServer = [&](int row, const char *field, const char *value) {
        uitest::selectRow(w, "serversListView", row);
        click(w, "editButton");
        ServerController *dialog = ruleDialog.serverController();
        ASSERT_NE(dialog, nullptr);
        // The server dialog opened by edit knows the row it edits, and that row is what decides
        // where the edited record is written back.
        EXPECT_EQ(dialog->index(), row);
        uitest::type(dialog->window(), field, QString::fromUtf8(value));
        click(dialog->window(), "okButton");
        uitest::settle();
    };

    // d at priority 20 goes after b and c, which share it; e at 15 goes between a (10) and b (20);
    // f at 1 goes to the front.
    addServer("d", "20");
    EXPECT_EQ(addresses(), QStringLiteral("a,b,c,d"));
    addServer("e", "15");
    EXPECT_EQ(addresses(), QStringLiteral("a,e,b,c,d"));
    addServer("f", "1");
    EXPECT_EQ(addresses(), QStringLiteral("f,a,e,b,c,d"));
    // The added server carries the default URL and port, and the priority typed for it.
    const QVariantMap added = ruleDialog.serversList().first().toMap();
    EXPECT_EQ(added.value(kPdpUrl), QStringLiteral("/_SentrelAgent/ccc"));
    EXPECT_EQ(added.value(kPdpPort), 443);
    EXPECT_EQ(added.value(kPdpPriority), 1);

    // Row 3 is b. Changing only its port updates the record in place.
    editServer(3, "portField", "8443"); // b: port only
    EXPECT_EQ(addresses(), QStringLiteral("f,a,e,b,c,d"));
    EXPECT_EQ(ruleDialog.serversList().at(3).toMap().value(kPdpPort), 8443);
    // Typing b's unchanged priority of 20 again does not count as a change, so b keeps its place
    // before c.
    editServer(3, "priorityField", "20"); // b: the same priority typed again
    EXPECT_EQ(addresses(), QStringLiteral("f,a,e,b,c,d"));
    // Row 0 is f; raising it to 20 puts it after the last server of priority 20, which is d.
    editServer(0, "priorityField", "20"); // f moves after every 20
    EXPECT_EQ(addresses(), QStringLiteral("a,e,b,c,d,f"));
    // Row 4 is d in a,e,b,c,d,f; priority 5 is lower than every other, so d moves to the front.
    editServer(4, "priorityField", "5"); // d moves to the front
    EXPECT_EQ(addresses(), QStringLiteral("d,a,e,b,c,f"));

    // Cancel hands nothing back.
    uitest::selectRow(w, "serversListView", 0);
    click(w, "editButton");
    uitest::type(ruleDialog.serverController()->window(), "priorityField", "99");
    // Cancelling discards the typed 99: the order stays the same, and the server dialog is gone,
    // so serverController() is null.
    click(ruleDialog.serverController()->window(), "cancelButton");
    uitest::settle();
    EXPECT_EQ(addresses(), QStringLiteral("d,a,e,b,c,f"));
    EXPECT_EQ(ruleDialog.serverController(), nullptr);
}
