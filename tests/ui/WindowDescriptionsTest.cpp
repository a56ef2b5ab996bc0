// What every window of the preferences and rule editors promises a keyboard or
// screen-reader user: each control has an accessible name, and no two controls
// of a window share a mnemonic.
#include "ui/AdvancedController.h"
#include "ui/PreferenceController.h"
#include "ui/RuleController.h"
#include "ui/ServerController.h"

#include "support/UiTestSupport.h"

#include <QAbstractItemView>
#include <QMap>
#include <QRegularExpression>

using namespace sentrel;

namespace {

// Checks one window: the window must have an accessible name, and so must every named button, line
// edit or item view under it. The first mnemonic in each button or label text must also be unused
// elsewhere in the window. Widgets with an empty or "qt_" object name are skipped for both checks.
void expectUsable(QWidget *window) {
    EXPECT_FALSE(window->accessibleName().isEmpty()) << window->objectName().toStdString();
    QMap<QChar, QString> mnemonics;
    // The capture is the character after an ampersand, provided that character is not itself an
    // ampersand.
    static const QRegularExpression mnemonic(QStringLiteral("&([^&])"));
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        // Views are made of unnamed parts (headers, corner button) of their own.
        if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_"))) continue;
        const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget) ||
                             qobject_cast<QAbstractItemView *>(widget);
        if (control) {
            EXPECT_FALSE(widget->accessibleName().isEmpty())
                << window->objectName().toStdString() << ": " << widget->objectName().toStdString();
        }
        QString text;
        if (auto *button = qobject_cast<QAbstractButton *>(widget)) text = button->text();
        if (auto *label = qobject_cast<QLabel *>(widget)) text = label->text();
        const QRegularExpressionMatch match = mnemonic.match(text);
        if (!match.hasMatch()) continue;
        // Keys are compared in lowercase, so "&Save" and "&server" collide on 's'.
        const QChar key = match.captured(1).at(0).toLower();
        EXPECT_FALSE(mnemonics.contains(key))
            << window->objectName().toStdString() << ": '" << key.toLatin1() << "' of "
            << widget->objectName().toStdString() << " and " << mnemonics.value(key).toStdString();
        // On a collision the later widget replaces the earlier one as owner of the key, so a third
        // use is reported against the second.
        mnemonics.insert(key, widget->objectName());
    }
}

} // namespace

// Each later controller is created with the one before it passed in, so the windows open in a
// chain. They are closed in reverse order, and settle() then runs the deletions that closing
// posted.
TEST(WindowDescriptionsTest, EveryControlHasANameAndAMnemonicOfItsOwn) {
    uitest::TestSettings t;
    PreferenceController prefs(t.settings);
    expectUsable(prefs.window());
    AdvancedController *editor = new AdvancedController(&prefs, t.settings);
    expectUsable(editor->window());
    RuleController *rule = new RuleController(editor);
    expectUsable(rule->window());
    ServerController *server = new ServerController(rule);
    expectUsable(server->window());
    server->window()->close();
    rule->window()->close();
    editor->window()->close();
    uitest::settle();
}
