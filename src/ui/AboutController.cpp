/*
 * Sets up the About dialog from its form, then fills in the icon, a larger bold name and the
 * version. showDialog only brings the dialog, already built, to the front.
 */
#include "ui/AboutController.h"

#include "ui/StatusImages.h"
#include "ui/WindowFront.h"
#include "ui_About.h"

namespace sentrel {

namespace {

constexpr int kAboutIconSize = 64;

} // namespace

AboutController::AboutController(QWidget *parent) : QDialog(parent), ui_(std::make_unique<Ui::About>()) {
    ui_->setupUi(this);
    awakeFromNib();
}

AboutController::~AboutController() = default;

void AboutController::awakeFromNib() {
    windowfront::keepOnScreen(this);
    ui_->appIcon->setPixmap(
        StatusImages::image(StatusImages::kConnected).pixmap(kAboutIconSize, kAboutIconSize));
    QFont title = ui_->nameLabel->font();
    title.setBold(true);
    // The name is 1.4 times the form's point size, e.g. 10 pt becomes 14 pt.
    title.setPointSizeF(title.pointSizeF() * 1.4);
    ui_->nameLabel->setFont(title);
    ui_->versionField->setText(tr("Version %1").arg(QStringLiteral(SENTREL_VERSION)));
    ui_->copyright->setText(QString());
}

void AboutController::showDialog() {
    windowfront::bringToFront(this);
}

} // namespace sentrel
