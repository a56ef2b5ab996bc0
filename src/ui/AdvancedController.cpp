/*
 * Runs the rule-base window. The constructor builds the window, which this object owns, and a
 * table model that pulls its row count and cells from this object through two callbacks, wires the
 * buttons and loads the settings. Every edit goes to pdpArrTmp_, a copy of the loaded list; the
 * rule dialog hands back its result through addNewRule or overrideRule, and OK writes the copy and
 * the check box under the New keys. Every way of closing ends in windowWillClose, which runs once,
 * closes any open rule dialog, tells the caller and schedules this object's deletion.
 */
#include "ui/AdvancedController.h"

#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "ui/ControllerWindow.h"
#include "ui/PreferenceController.h"
#include "ui/RecordTableModel.h"
#include "ui/RuleController.h"
#include "ui_Advanced.h"

#include <QItemSelectionModel>
#include <QStringList>

#include <optional>

namespace sentrel {

namespace {

// The rule type that marks the default rule; isDefaultRuleExists and addNewRule test the last rule
// against it.
constexpr int kDefaultRuleType = 1;

} // namespace

AdvancedController::AdvancedController(PreferenceController *caller, platform::Settings &settings)
    : settings_(settings), caller_(caller),
      window_(std::make_unique<ControllerWindow>(caller ? caller->window() : nullptr)),
      ui_(std::make_unique<Ui::Advanced>()) {
    ui_->setupUi(window_.get());
    // Application-modal: showDialog returns at once, while the other windows take no input.
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setWillClose([this] { windowWillClose(); });

    // The two lambdas read pdpArrTmp_ on demand, so reload must follow each change to it for the
    // table to show it.
    model_ = new RecordTableModel(
        {{QStringLiteral("IdCellId"), tr("#")},
         {QStringLiteral("RuleCellId"), tr("Source address")},
         {QStringLiteral("IdentityServersCellId"), tr("Policy servers")}},
        [this] { return numberOfRowsInTableView(); },
        [this](const QString &identifier, int row) { return tableView(identifier, row); }, this);
    showRecords(ui_->rulesListView, model_);

    connect(ui_->useAdvancedCheckBox, &QCheckBox::clicked, this, &AdvancedController::useAdvancedClick);
    connect(ui_->rulesListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AdvancedController::tableViewSelectionDidChange);
    // After a reset the selection is checked again, so Edit and Remove match what is selected.
    connect(model_, &QAbstractItemModel::modelReset, this, &AdvancedController::tableViewSelectionDidChange);
    connect(ui_->rulesListView, &QAbstractItemView::doubleClicked, this,
            &AdvancedController::editButtonClick);
    connect(ui_->addButton, &QPushButton::clicked, this, &AdvancedController::addButtonClick);
    connect(ui_->editButton, &QPushButton::clicked, this, &AdvancedController::editButtonClick);
    connect(ui_->removeButton, &QPushButton::clicked, this, &AdvancedController::removeButtonClick);
    connect(ui_->okButton, &QPushButton::clicked, this, &AdvancedController::okButtonClick);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &AdvancedController::cancelButtonClick);

    windowDidLoad();
}

AdvancedController::~AdvancedController() {
    // Cleared first, so no close that happens while the window is torn down calls back into this
    // object.
    window_->setWillClose({});
    if (ruleController_) ruleController_->closeDialogByCaller();
    // The window goes first: while it is torn down its table still asks the
    // model, which reads this object's lists.
    window_.reset();
}

RuleController *AdvancedController::ruleController() const {
    return ruleController_;
}

QWidget *AdvancedController::window() const {
    return window_.get();
}

void AdvancedController::showDialog() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AdvancedController::windowDidLoad() {
    readPreferences();
    ui_->useAdvancedCheckBox->setChecked(advancedModeEnabled_);
    ui_->editButton->setEnabled(false);
    ui_->removeButton->setEnabled(false);
    toggleTableButtons(advancedModeEnabled_);
}

void AdvancedController::readPreferences() {
    // The New key wins when it holds any value; otherwise the older key is read, e.g. with no
    // kAdvancedModeNew the box follows kAdvancedMode.
    advancedModeEnabled_ = settings_.objectForKey(kAdvancedModeNew).isValid()
                               ? settings_.boolForKey(kAdvancedModeNew)
                               : settings_.boolForKey(kAdvancedMode);
    pdpArr_ = settings_.objectForKey(kPDPRuleBaseNew).isValid() ? settings_.arrayForKey(kPDPRuleBaseNew)
                                                                : settings_.arrayForKey(kPDPRuleBase);
    copyArray();
    reload();
}

// The working copy: every rule and every server record of it is the window's
// own, so edits never reach the rule base as loaded.
void AdvancedController::copyArray() {
    pdpArrTmp_.clear();
    for (const QVariant &value : std::as_const(pdpArr_)) {
        QVariantMap rule = value.toMap();
        QVariantList servers;
        // Each server becomes its own map; an entry that is not a map becomes an empty map.
        for (const QVariant &server : rule.value(kRulePdpList).toList())
            servers.append(server.toMap());
        rule.insert(kRulePdpList, servers);
        pdpArrTmp_.append(rule);
    }
}

void AdvancedController::reload() {
    model_->reload();
}

void AdvancedController::useAdvancedClick() {
    toggleTableButtons(ui_->useAdvancedCheckBox->isChecked());
}

void AdvancedController::toggleTableButtons(bool enabled) {
    ui_->rulesListView->setEnabled(enabled);
    ui_->addButton->setEnabled(enabled);
    // Clearing the selection and checking it again also turns Edit and Remove off when the table
    // is turned off.
    ui_->rulesListView->clearSelection();
    tableViewSelectionDidChange();
}

void AdvancedController::tableViewSelectionDidChange() {
    const bool selected = selectedRow(ui_->rulesListView) >= 0;
    ui_->editButton->setEnabled(selected);
    ui_->removeButton->setEnabled(selected);
}

int AdvancedController::numberOfRowsInTableView() const {
    return static_cast<int>(pdpArrTmp_.size());
}

QVariant AdvancedController::tableView(const QString &columnIdentifier, int row) const {
    // A row outside the copy yields an invalid QVariant.
    if (row < 0 || row >= pdpArrTmp_.size()) return {};
    const QVariantMap &rule = pdpArrTmp_.at(row);
    if (columnIdentifier == QLatin1String("IdCellId")) return rule.value(kRuleOrder);
    if (columnIdentifier == QLatin1String("RuleCellId")) {
        const QString source = rule.value(kRuleSourceIp).toString();
        return source.isEmpty() ? QStringLiteral("DEFAULT") : source;
    }
    if (columnIdentifier == QLatin1String("IdentityServersCellId")) {
        QStringList addresses;
        for (const QVariant &server : rule.value(kRulePdpList).toList())
            addresses << server.toMap().value(kPdpAddress).toString();
        // Addresses are joined with ';', e.g. servers a and b show as "a;b"; a column with an
        // unknown identifier shows "N/A".
        return addresses.join(u';');
    }
    return QStringLiteral("N/A");
}

void AdvancedController::addButtonClick() {
    openNewRuleWindow();
}

void AdvancedController::editButtonClick() {
    const int row = selectedRow(ui_->rulesListView);
    // Nothing selected (negative row) or a stale row is logged and ignored.
    if (row < 0 || row >= pdpArrTmp_.size()) {
        SENTREL_LOG("trying to edit inexistent rule %d", row);
        return;
    }
    openEditRuleWindow(row);
}

void AdvancedController::removeButtonClick() {
    const int row = selectedRow(ui_->rulesListView);
    if (row < 0 || row >= pdpArrTmp_.size()) {
        SENTREL_LOG("trying to delete inexistent rule %d", row);
        return;
    }
    pdpArrTmp_.removeAt(row);
    // Renumbers from the removed row on: removing the first of orders 1, 2, 3 leaves 1, 2.
    reOrderPdpList(row);
    reload();
}

void AdvancedController::openNewRuleWindow() {
    SENTREL_LOG("Opening new rule window");
    // Only one rule dialog is open at a time; the earlier one is closed first.
    if (ruleController_) ruleController_->closeDialogByCaller();
    ruleController_ = new RuleController(this);
    ruleController_->showDialog();
}

void AdvancedController::openEditRuleWindow(int row) {
    SENTREL_LOG("Opening edit rule window");
    if (ruleController_) ruleController_->closeDialogByCaller();
    ruleController_ = new RuleController(this, pdpArrTmp_.at(row));
    ruleController_->showDialog();
}

void AdvancedController::addNewRule(QVariantMap rule) {
    const qsizetype n = pdpArrTmp_.size();
    // A new IPv4 rule goes before the default rule, which must stay last.
    std::optional<QVariantMap> defaultRule;
    // E.g. rules A(1), D(2, default) and a new B: n is 2, D gets order 3 and is taken off, B gets
    // 2, D goes back, giving A(1), B(2), D(3). A default-type rule, or a list with no default
    // last, is simply appended with order size + 1.
    if (rule.value(kRuleType).toInt() != kDefaultRuleType && isDefaultRuleExists()) {
        defaultRule = pdpArrTmp_.last();
        defaultRule->insert(kRuleOrder, static_cast<uint>(n + 1));
        pdpArrTmp_.removeLast();
    }
    rule.insert(kRuleOrder, static_cast<uint>(pdpArrTmp_.size() + 1));
    pdpArrTmp_.append(rule);
    if (defaultRule) pdpArrTmp_.append(*defaultRule);
    reload();
}

void AdvancedController::overrideRule(const QVariantMap &rule) {
    // Computed unsigned, as stored: a missing or zero order is out of range.
    const uint index = rule.value(kRuleOrder).toUInt() - 1u;
    // E.g. order 3 gives index 2; a zero or missing order wraps to the largest uint and fails
    // here.
    if (index >= static_cast<uint>(pdpArrTmp_.size())) {
        SENTREL_LOG("Rule edit failed at index %d", static_cast<int>(index));
        return;
    }
    pdpArrTmp_[index] = rule;
    reload();
}

void AdvancedController::ruleClosed() {
    // The rule dialog reports it has closed; the QPointer would also become null if it were
    // deleted.
    ruleController_ = nullptr;
}

void AdvancedController::reOrderPdpList(int from) {
    // A negative start counts as 0; each order becomes its 1-based position.
    for (qsizetype i = std::max(from, 0); i < pdpArrTmp_.size(); ++i)
        pdpArrTmp_[i].insert(kRuleOrder, static_cast<uint>(i + 1));
}

bool AdvancedController::isDefaultRuleExists() const {
    // A default rule counts only in the last position.
    return !pdpArrTmp_.isEmpty() && pdpArrTmp_.last().value(kRuleType).toInt() == kDefaultRuleType;
}

void AdvancedController::okButtonClick() {
    // The check box is read only here; clicking it just turns the table on or off.
    advancedModeEnabled_ = ui_->useAdvancedCheckBox->isChecked();
    QVariantList ruleBase;
    for (const QVariantMap &rule : std::as_const(pdpArrTmp_))
        ruleBase.append(rule);
    // The rule list is stored whatever the check box says; turning advanced
    // mode off only stops the engine from using it.
    settings_.setBool(advancedModeEnabled_, kAdvancedModeNew);
    settings_.setObject(ruleBase, kPDPRuleBaseNew);
    // Written to disk only after both keys are set.
    settings_.synchronize();
    closeWindow();
}

void AdvancedController::cancelButtonClick() {
    closeWindow();
}

void AdvancedController::closeDialogByCaller() {
    // Cleared first, so windowWillClose does not call back into a caller that is going away.
    caller_ = nullptr;
    closeWindow();
}

// A window that was never shown gets no close event; the controller goes away all the same.
void AdvancedController::closeWindow() {
    window_->close();
    // A close event may already have run windowWillClose; then nothing more is done.
    if (!closed_) windowWillClose();
}

void AdvancedController::windowWillClose() {
    // Makes a second call, from a close event and from closeWindow, a no-op.
    if (closed_) return;
    closed_ = true;
    if (ruleController_) {
        RuleController *rule = ruleController_;
        // The member is cleared before the call, so anything the rule dialog calls back while
        // closing finds no rule dialog here.
        ruleController_ = nullptr;
        rule->closeDialogByCaller();
    }
    // On Cancel the caller hears the mode as it was read or last set, not the check box.
    if (caller_) caller_->advancedClosed(advancedModeEnabled_);
    // Deferred, so this object outlives the call stack that closed it.
    deleteLater();
}

} // namespace sentrel
