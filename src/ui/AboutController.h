// The About window: the agent's name and version.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class About;
}

namespace sentrel {

class AboutController : public QDialog {
    Q_OBJECT

public:
    // init: loads "About" and fills the version and copyright fields.
    explicit AboutController(QWidget *parent = nullptr);
    ~AboutController() override;

    void showDialog();

private:
    void awakeFromNib();

    std::unique_ptr<Ui::About> ui_;
};

} // namespace sentrel
