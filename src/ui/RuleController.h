// The rule dialog: one rule of the rule base, new or existing, with its type,
// source network and policy servers. It edits its own copy and hands the rule
// to the rule-base window on OK.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAbstractButton;
class QWidget;

namespace Ui {
class Rule;
}

namespace sentrel {

class AdvancedController;
class ControllerWindow;
class RecordTableModel;
class ServerController;

class RuleController : public QObject {
    Q_OBJECT
public:
    // A new rule without a rule, else a copy of rule. The controller deletes
    // itself once its window has closed; caller (not owned, may be null) then
    // hears ruleClosed().
    explicit RuleController(AdvancedController *caller, std::optional<QVariantMap> rule = std::nullopt);
    ~RuleController() override;

    void showDialog();
    void windowDidLoad();

    void ruleTypeRadioClick(QAbstractButton *button);
    void ruleTypeSelect(int type);

    void addButtonClick();
    void editButtonClick();
    void removeButtonClick();
    void openNewServerWindow();
    void openEditServerWindow(int row);
    void tableViewSelectionDidChange();
    int numberOfRowsInTableView() const;
    QVariant tableView(const QString &columnIdentifier, int row) const;

    // From the server dialog's OK.
    void overrideServer(const QVariantMap &server, qint64 index);
    void reOrderListWithServer(const QVariantMap &server, qint64 index);
    void serverClosed();

    bool isRuleValid();
    void okButtonClick();
    void cancelButtonClick();
    // Closes the dialog without calling back into the caller, which is going away.
    void closeDialogByCaller();
    void windowWillClose();

    bool newRule() const { return newRule_; }
    void setNewRule(bool isNew) { newRule_ = isNew; }
    int ruleType() const { return ruleType_; }
    void setRuleType(int type) { ruleType_ = type; }
    const QVariantMap &ruleParams() const { return ruleParams_; }
    const QVariantList &serversList() const { return serversList_; }
    ServerController *serverController() const;
    QWidget *window() const;

private:
    void closeWindow();
    void reload();
    void showError(const char *text, const char *logLine);

    std::unique_ptr<ControllerWindow> window_;
    std::unique_ptr<Ui::Rule> ui_;
    RecordTableModel *model_ = nullptr;
    QVariantMap ruleParams_;
    // The rule's "PDPList"; put back into ruleParams_ when the rule is handed over.
    QVariantList serversList_;
    QPointer<AdvancedController> caller_;
    QPointer<ServerController> serverController_;
    bool newRule_ = false;
    int ruleType_ = 2;
    bool closed_ = false;
};

} // namespace sentrel
