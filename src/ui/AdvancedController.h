// The rule-base window: the advanced-mode check box and the rules that pick the
// policy servers by the machine's IPv4 address. It edits a working copy of the
// stored rule base; OK writes the copy and the check box as the pending keys,
// which the preferences window's Save or Cancel then decides about.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QWidget;

namespace Ui {
class Advanced;
}

namespace sentrel {

namespace platform {
class Settings;
}
class ControllerWindow;
class PreferenceController;
class RecordTableModel;
class RuleController;

class AdvancedController : public QObject {
    Q_OBJECT
public:
    // Loads the window and the rule base. The controller deletes itself once its
    // window has closed; caller (not owned, may be null) then hears advancedClosed().
    AdvancedController(PreferenceController *caller, platform::Settings &settings);
    ~AdvancedController() override;

    // Shows the window modally; returns at once.
    void showDialog();
    void windowDidLoad();
    void readPreferences();

    void useAdvancedClick();
    void toggleTableButtons(bool enabled);
    void tableViewSelectionDidChange();
    int numberOfRowsInTableView() const;
    // The cell of the rule at row in the column with that identifier.
    QVariant tableView(const QString &columnIdentifier, int row) const;

    void addButtonClick();
    void editButtonClick();
    void removeButtonClick();
    void openNewRuleWindow();
    void openEditRuleWindow(int row);

    // From the rule dialog's OK.
    void addNewRule(QVariantMap rule);
    void overrideRule(const QVariantMap &rule);
    void ruleClosed();

    void reOrderPdpList(int from);
    bool isDefaultRuleExists() const;

    void okButtonClick();
    void cancelButtonClick();
    // Closes the window without calling back into the caller, which is going away.
    void closeDialogByCaller();
    void windowWillClose();

    bool advancedModeEnabled() const { return advancedModeEnabled_; }
    void setAdvancedModeEnabled(bool enabled) { advancedModeEnabled_ = enabled; }
    // The working copy the window edits.
    const QList<QVariantMap> &rules() const { return pdpArrTmp_; }
    RuleController *ruleController() const;
    QWidget *window() const;
    platform::Settings &settings() const { return settings_; }

private:
    void closeWindow();
    void copyArray();
    void reload();

    platform::Settings &settings_;
    QPointer<PreferenceController> caller_;
    std::unique_ptr<ControllerWindow> window_;
    std::unique_ptr<Ui::Advanced> ui_;
    RecordTableModel *model_ = nullptr;
    QPointer<RuleController> ruleController_;
    QVariantList pdpArr_;
    QList<QVariantMap> pdpArrTmp_;
    bool advancedModeEnabled_ = false;
    bool closed_ = false;
};

} // namespace sentrel
