/*
 * Runs the modal server dialog for one server record of a rule. The fields start from the given
 * record or from defaults. OK validates port and priority through integerValue, then builds or
 * updates the record and hands it to the RuleController. It chooses reOrderListWithServer when the
 * server is new or its priority changed, and overrideServer otherwise. Closing by any path ends in
 * windowWillClose, which runs once, tells the caller and schedules deletion.
 */
#include "ui/ServerController.h"

#include "log/DebuggingMessages.h"
#include "platform/SettingsKeys.h"
#include "ui/ControllerWindow.h"
#include "ui/RuleController.h"
#include "ui_Server.h"

#include <QRegularExpression>

#include <limits>

namespace sentrel {

namespace {

// Stored as the URL of each new server record; an edited record keeps the URL it already had.
const QString kRequestPath = QStringLiteral("/_SentrelAgent/ccc");
constexpr int kDefaultPriority = 100;

} // namespace

ServerController::ServerController(RuleController *caller)
    : window_(std::make_unique<ControllerWindow>(caller ? caller->window() : nullptr)),
      ui_(std::make_unique<Ui::Server>()), caller_(caller) {
    ui_->setupUi(window_.get());
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setWillClose([this] { windowWillClose(); });
    connect(ui_->okButton, &QPushButton::clicked, this, &ServerController::okButtonClick);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &ServerController::cancelButtonClick);
    windowDidLoad();
}

ServerController::ServerController(RuleController *caller, const QVariantMap &server, qint64 index)
    : ServerController(caller) {
    serverParams_ = server;
    index_ = index;
    windowDidLoad();
}

ServerController::~ServerController() {
    window_->setWillClose({});
}

QWidget *ServerController::window() const {
    return window_.get();
}

void ServerController::showDialog() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void ServerController::windowDidLoad() {
    if (serverParams_) {
        ui_->ipv4AddressField->setText(serverParams_->value(kPdpAddress).toString());
        ui_->portField->setText(QString::number(serverParams_->value(kPdpPort).toLongLong()));
        ui_->priorityField->setText(QString::number(serverParams_->value(kPdpPriority).toLongLong()));
    } else {
        ui_->portField->setText(QString::number(DEFAULT_PORT));
        ui_->priorityField->setText(QString::number(kDefaultPriority));
    }
}

qint64 ServerController::integerValue(const QString &text) {
    const QString trimmed = text.trimmed();
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    // Examples: " 42 " gives 42. "99999999999999999999" overflows, matches the digit pattern and
    // gives the qint64 maximum, which fails any range check. "12a" and an empty field give 0,
    // below both minimums of 1.
    if (ok) return value;
    // A number too long for 64 bits is still a number, and far out of range.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (digits.match(trimmed).hasMatch())
        return trimmed.startsWith(u'-') ? std::numeric_limits<qint64>::min()
                                        : std::numeric_limits<qint64>::max();
    return 0;
}

void ServerController::showError(const QString &text, const char *logLine) {
    ui_->errorMessage->setText(text);
    ui_->errorMessage->show();
    SENTREL_LOG("%s", logLine);
}

bool ServerController::isServerValid() {
    if (ui_->ipv4AddressField->text().isEmpty()) {
        showError(tr("Please fill in an IP address"), "No IP address from server dialog");
        return false;
    }
    const qint64 port = integerValue(ui_->portField->text());
    if (port > maxPort_ || port < minPort_) {
        showError(
            QString::asprintf(qPrintable(tr("Please fill in a valid port (%d-%d)")), minPort_, maxPort_),
            "No port from server dialog");
        return false;
    }
    const qint64 priority = integerValue(ui_->priorityField->text());
    if (priority > maxPriority_ || priority < minPriority_) {
        showError(QString::asprintf(qPrintable(tr("Please fill in a valid priority (%d-%d)")), minPriority_,
                                    maxPriority_),
                  "No priority from server dialog");
        return false;
    }
    return true;
}

void ServerController::okButtonClick() {
    if (!isServerValid()) return;
    // Validation has bounded the priority to 1 through 100, so the narrowing cast keeps its value.
    const int priority = static_cast<int>(integerValue(ui_->priorityField->text()));
    bool moved = true;
    if (serverParams_) {
        // An existing record moves only if its priority changed. A new one always goes through the
        // re-ordering insert, with index_ still -1.
        moved = serverParams_->value(kPdpPriority).toLongLong() != priority;
    } else {
        serverParams_ =
            QVariantMap{{kPdpAddress, QString()}, {kPdpUrl, kRequestPath}, {kPdpPort, 0}, {kPdpPriority, 0}};
    }
    serverParams_->insert(kPdpAddress, ui_->ipv4AddressField->text());
    serverParams_->insert(kPdpPort, static_cast<int>(integerValue(ui_->portField->text())));
    serverParams_->insert(kPdpPriority, priority);
    if (caller_) {
        if (moved)
            caller_->reOrderListWithServer(*serverParams_, index_);
        else
            caller_->overrideServer(*serverParams_, index_);
    }
    closeWindow();
}

void ServerController::cancelButtonClick() {
    closeWindow();
}

void ServerController::closeDialogByCaller() {
    caller_ = nullptr;
    closeWindow();
}

// A window that was never shown gets no close event; the controller goes away all the same.
void ServerController::closeWindow() {
    window_->close();
    if (!closed_) windowWillClose();
}

void ServerController::windowWillClose() {
    // closed_ stops the second call when both the close callback and closeWindow reach here.
    if (closed_) return;
    closed_ = true;
    if (caller_) caller_->serverClosed();
    // Deferred so the button handler that led here returns before the object is deleted; the rule
    // dialog's QPointer then reads null.
    deleteLater();
}

} // namespace sentrel
