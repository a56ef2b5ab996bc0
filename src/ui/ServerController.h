// The server dialog: address, port and priority of one policy server of a
// rule, new or existing. OK hands the record back to the rule dialog, which
// keeps its servers in ascending priority.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <optional>

class QWidget;

namespace Ui {
class Server;
}

namespace sentrel {

class ControllerWindow;
class RuleController;

class ServerController : public QObject {
    Q_OBJECT
public:
    // A new server. The controller deletes itself once its window has closed;
    // caller (not owned, may be null) then hears serverClosed().
    explicit ServerController(RuleController *caller);
    // A copy of server, at index of the rule's list.
    ServerController(RuleController *caller, const QVariantMap &server, qint64 index);
    ~ServerController() override;

    void showDialog();
    void windowDidLoad();
    bool isServerValid();
    void okButtonClick();
    void cancelButtonClick();
    // Closes the dialog without calling back into the caller, which is going away.
    void closeDialogByCaller();
    void windowWillClose();

    qint64 index() const { return index_; }
    void setIndex(qint64 index) { index_ = index; }
    // The record as edited; none for a new server before OK.
    const std::optional<QVariantMap> &serverParams() const { return serverParams_; }
    QWidget *window() const;

    // What a text field's integer value is: the number the trimmed text spells,
    // 0 when it spells none (saturated far outside every valid range).
    static qint64 integerValue(const QString &text);

private:
    void closeWindow();
    void showError(const QString &text, const char *logLine);

    std::unique_ptr<ControllerWindow> window_;
    std::unique_ptr<Ui::Server> ui_;
    const int minPort_ = 1;
    const int maxPort_ = 65535;
    const int minPriority_ = 1;
    const int maxPriority_ = 100;
    std::optional<QVariantMap> serverParams_;
    QPointer<RuleController> caller_;
    qint64 index_ = -1;
    bool closed_ = false;
};

} // namespace sentrel
