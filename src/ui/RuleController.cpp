/*
 * Runs the modal rule dialog on a copy of one rule's parameters and server list. The servers are
 * shown through a RecordTableModel whose callbacks read serversList_. At most one ServerController
 * is open at a time; it reports back through reOrderListWithServer or overrideServer, which change
 * the list and reload the table. OK validates, writes the fields and list into ruleParams_ and
 * hands the rule to the caller. Closing through OK, Cancel, the caller or the window ends in
 * windowWillClose, which runs once.
 */
#include "ui/RuleController.h"

#include "log/DebuggingMessages.h"
#include "platform/SettingsKeys.h"
#include "ui/AdvancedController.h"
#include "ui/ControllerWindow.h"
#include "ui/RecordTableModel.h"
#include "ui/ServerController.h"
#include "ui_Rule.h"

#include <QButtonGroup>
#include <QItemSelectionModel>

namespace sentrel {

namespace {

// Rule type values, matched against the stored kRuleType and each radio button's "tag" property.
constexpr int kIpv4RuleType = 0;
constexpr int kDefaultRuleType = 1;
constexpr int kNoRuleType = 2;

} // namespace

RuleController::RuleController(AdvancedController *caller, std::optional<QVariantMap> rule)
    : window_(std::make_unique<ControllerWindow>(caller ? caller->window() : nullptr)),
      ui_(std::make_unique<Ui::Rule>()), caller_(caller) {
    ui_->setupUi(window_.get());
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setWillClose([this] { windowWillClose(); });

    if (rule) {
        ruleParams_ = *rule;
        // Putting the list back means ruleParams_ holds a list under kRulePdpList even when the
        // given rule had none, since a missing value converts to an empty list.
        serversList_ = ruleParams_.value(kRulePdpList).toList();
        ruleParams_.insert(kRulePdpList, serversList_);
        ruleType_ = ruleParams_.value(kRuleType).toInt();
        newRule_ = false;
    } else {
        // A new rule starts with no type, so isRuleValid refuses OK until a radio button is
        // chosen.
        ruleParams_ = {{kRuleOrder, 0u},
                       {kRuleType, kNoRuleType},
                       {kRuleSourceIp, QString()},
                       {kRuleSourceNetMask, QString()},
                       {kRulePdpList, QVariantList()}};
        ruleType_ = kNoRuleType;
        newRule_ = true;
    }

    model_ = new RecordTableModel(
        {{QStringLiteral("AddressCellId"), tr("Address")},
         {QStringLiteral("PortCellId"), tr("Port")},
         {QStringLiteral("PriorityCellId"), tr("Priority")}},
        [this] { return numberOfRowsInTableView(); },
        [this](const QString &identifier, int row) { return tableView(identifier, row); }, this);
    showRecords(ui_->serversListView, model_);

    connect(ui_->ruleTypeGroup, &QButtonGroup::buttonClicked, this, &RuleController::ruleTypeRadioClick);
    connect(ui_->serversListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RuleController::tableViewSelectionDidChange);
    // Resetting the model clears the view's selection without a selectionChanged signal, so this
    // keeps Edit and Remove disabled after each reload.
    connect(model_, &QAbstractItemModel::modelReset, this, &RuleController::tableViewSelectionDidChange);
    connect(ui_->serversListView, &QAbstractItemView::doubleClicked, this, &RuleController::editButtonClick);
    connect(ui_->addButton, &QPushButton::clicked, this, &RuleController::addButtonClick);
    connect(ui_->editButton, &QPushButton::clicked, this, &RuleController::editButtonClick);
    connect(ui_->removeButton, &QPushButton::clicked, this, &RuleController::removeButtonClick);
    connect(ui_->okButton, &QPushButton::clicked, this, &RuleController::okButtonClick);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &RuleController::cancelButtonClick);

    windowDidLoad();
}

RuleController::~RuleController() {
    // Clearing the close callback first keeps the window's teardown from calling windowWillClose
    // on an object already being destroyed.
    window_->setWillClose({});
    // An open server dialog is told its caller is going away, so it does not call serverClosed
    // back.
    if (serverController_) serverController_->closeDialogByCaller();
    // The window goes first: while it is torn down its table still asks the
    // model, which reads this object's lists.
    window_.reset();
}

ServerController *RuleController::serverController() const {
    return serverController_;
}

QWidget *RuleController::window() const {
    return window_.get();
}

void RuleController::showDialog() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void RuleController::windowDidLoad() {
    ui_->editButton->setEnabled(false);
    ui_->removeButton->setEnabled(false);
    // A new rule, of type 2, checks neither button. A default rule disables the fields, and an
    // IPv4 rule fills them from the stored values.
    if (ruleType_ == kDefaultRuleType) {
        ui_->defaultRadioButton->setChecked(true);
        ui_->ipv4AddressField->setEnabled(false);
        ui_->ipv4MaskField->setEnabled(false);
    } else if (ruleType_ == kIpv4RuleType) {
        ui_->ipv4RadioButton->setChecked(true);
        ui_->ipv4AddressField->setText(ruleParams_.value(kRuleSourceIp).toString());
        ui_->ipv4MaskField->setText(ruleParams_.value(kRuleSourceNetMask).toString());
    }
    // An existing rule keeps its type.
    if (ruleType_ == kDefaultRuleType || ruleType_ == kIpv4RuleType) {
        ui_->ipv4RadioButton->setEnabled(false);
        ui_->defaultRadioButton->setEnabled(false);
    }
    reload();
}

void RuleController::reload() {
    model_->reload();
}

void RuleController::ruleTypeRadioClick(QAbstractButton *button) {
    SENTREL_LOG("Selected rule type - %s", buttonTitle(button).constData());
    ruleTypeSelect(button->property("tag").toInt());
}

void RuleController::ruleTypeSelect(int type) {
    ruleType_ = type;
    switch (type) {
    case kNoRuleType:
        break;
    case kDefaultRuleType:
        // Switching to default clears the address and mask, so OK stores empty source fields for a
        // default rule.
        ui_->ipv4AddressField->clear();
        ui_->ipv4MaskField->clear();
        ui_->ipv4AddressField->setEnabled(false);
        ui_->ipv4MaskField->setEnabled(false);
        break;
    case kIpv4RuleType:
        ui_->ipv4AddressField->setEnabled(true);
        ui_->ipv4MaskField->setEnabled(true);
        break;
    default:
        SENTREL_LOG("Unkown rule type %d", type);
        break;
    }
}

void RuleController::addButtonClick() {
    openNewServerWindow();
}

void RuleController::editButtonClick() {
    const int row = selectedRow(ui_->serversListView);
    // selectedRow gives -1 with no selection; the upper bound guards against a row the list no
    // longer has.
    if (row < 0 || row >= serversList_.size()) {
        SENTREL_LOG("server index failure - %d", row);
        return;
    }
    openEditServerWindow(row);
}

void RuleController::removeButtonClick() {
    const int row = selectedRow(ui_->serversListView);
    if (row < 0 || row >= serversList_.size()) {
        SENTREL_LOG("server index failure - %d", row);
        return;
    }
    serversList_.removeAt(row);
    reload();
}

void RuleController::openNewServerWindow() {
    SENTREL_LOG("Opening new server window");
    // Any server dialog already open is closed first, without its serverClosed callback, so
    // serverController_ names at most one dialog.
    if (serverController_) serverController_->closeDialogByCaller();
    serverController_ = new ServerController(this);
    serverController_->showDialog();
}

void RuleController::openEditServerWindow(int row) {
    SENTREL_LOG("Opening edit server window");
    if (serverController_) serverController_->closeDialogByCaller();
    // The record is copied out together with its row, which the server dialog hands back to say
    // which entry to replace or move.
    serverController_ = new ServerController(this, serversList_.at(row).toMap(), row);
    serverController_->showDialog();
}

void RuleController::tableViewSelectionDidChange() {
    const bool selected = selectedRow(ui_->serversListView) >= 0;
    ui_->editButton->setEnabled(selected);
    ui_->removeButton->setEnabled(selected);
}

int RuleController::numberOfRowsInTableView() const {
    return static_cast<int>(serversList_.size());
}

QVariant RuleController::tableView(const QString &columnIdentifier, int row) const {
    if (row < 0 || row >= serversList_.size()) return {};
    const QVariantMap server = serversList_.at(row).toMap();
    if (columnIdentifier == QLatin1String("AddressCellId")) return server.value(kPdpAddress);
    if (columnIdentifier == QLatin1String("PortCellId")) return server.value(kPdpPort);
    if (columnIdentifier == QLatin1String("PriorityCellId")) return server.value(kPdpPriority);
    return QStringLiteral("N/A");
}

void RuleController::overrideServer(const QVariantMap &server, qint64 index) {
    // Used when the priority did not change, so the record keeps its place. An out-of-range index,
    // including -1, changes nothing.
    if (index < 0 || index >= serversList_.size()) {
        SENTREL_LOG("Server edit failed at index %lld", static_cast<long long>(index));
        return;
    }
    serversList_[index] = server;
    reload();
}

void RuleController::reOrderListWithServer(const QVariantMap &server, qint64 index) {
    SENTREL_LOG("add/ edit server and re-order list");
    // An edited record is taken out first so the scan does not count it. A new server's index of
    // -1 removes nothing.
    if (index >= 0 && index < serversList_.size()) serversList_.removeAt(index);
    // Ascending priority; the new record goes after every record of equal priority.
    const int priority = server.value(kPdpPriority).toInt();
    // Example: with priorities 10, 20, 20, 30, a record of priority 20 advances position past
    // every value up to 20 and stops at 3. The list becomes 10, 20, 20, 20, 30.
    qsizetype position = 0;
    while (position < serversList_.size() &&
           serversList_.at(position).toMap().value(kPdpPriority).toInt() <= priority)
        ++position;
    serversList_.insert(position, server);
    reload();
}

void RuleController::serverClosed() {
    serverController_ = nullptr;
}

void RuleController::showError(const char *text, const char *logLine) {
    // text is a QT_TR_NOOP literal, so it is translated here at display time, while the log line
    // stays untranslated.
    ui_->errorMessage->setText(tr(text));
    ui_->errorMessage->show();
    SENTREL_LOG("%s", logLine);
}

bool RuleController::isRuleValid() {
    // The checks stop at the first failure, whose message replaces any shown earlier.
    switch (ruleType_) {
    case kIpv4RuleType:
        if (ui_->ipv4AddressField->text().isEmpty()) {
            showError(QT_TR_NOOP("Please fill in an IP address"), "No IP address from server dialog");
            return false;
        }
        if (ui_->ipv4MaskField->text().isEmpty()) {
            showError(QT_TR_NOOP("Please fill in the address mask"), "No address mask from server dialog");
            return false;
        }
        // Only an IPv4 rule needs servers; a default rule passes with an empty list.
        if (serversList_.isEmpty()) {
            showError(QT_TR_NOOP("Please add servers"), "No servers from server dialog");
            return false;
        }
        return true;
    case kDefaultRuleType:
        // Only a new default rule is checked against the caller. Editing the existing default rule
        // passes, and without a caller the check is skipped.
        if (newRule_ && caller_ && caller_->isDefaultRuleExists()) {
            showError(QT_TR_NOOP("Default rule already exists"), "No valid rule type from rule dialog");
            return false;
        }
        return true;
    case kNoRuleType:
        showError(QT_TR_NOOP("Please select rule type"), "No rule type from rule dialog");
        return false;
    default:
        return true;
    }
}

void RuleController::okButtonClick() {
    if (!isRuleValid()) return;
    // The fields are stored whatever the type. For a default rule they are disabled and were
    // cleared or never filled.
    ruleParams_.insert(kRuleSourceIp, ui_->ipv4AddressField->text());
    ruleParams_.insert(kRuleSourceNetMask, ui_->ipv4MaskField->text());
    ruleParams_.insert(kRulePdpList, serversList_);
    if (caller_) {
        if (newRule_) {
            // Only a new rule gets its type written here. An existing rule keeps the type it was
            // loaded with, which windowDidLoad locked.
            ruleParams_.insert(kRuleType, static_cast<uint>(ruleType_));
            caller_->addNewRule(ruleParams_);
        } else {
            caller_->overrideRule(ruleParams_);
        }
    }
    closeWindow();
}

void RuleController::cancelButtonClick() {
    closeWindow();
}

void RuleController::closeDialogByCaller() {
    caller_ = nullptr;
    closeWindow();
}

// A window that was never shown gets no close event; the controller goes away all the same.
void RuleController::closeWindow() {
    window_->close();
    if (!closed_) windowWillClose();
}

void RuleController::windowWillClose() {
    // Both the window's close callback and closeWindow lead here, so closed_ makes the teardown
    // run once.
    if (closed_) return;
    closed_ = true;
    if (serverController_) {
        // The pointer is cleared before the call, and the server dialog drops its caller, so
        // nothing calls serverClosed back during this.
        ServerController *server = serverController_;
        serverController_ = nullptr;
        server->closeDialogByCaller();
    }
    if (caller_) caller_->ruleClosed();
    // Deletion is deferred so the signal handler or window callback that got here can return
    // before the object goes.
    deleteLater();
}

} // namespace sentrel
