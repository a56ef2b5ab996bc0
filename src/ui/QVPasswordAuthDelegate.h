// What the credentials dialog reports to its owner. Called on the main thread.
#pragma once

#include <QString>

#include "platform/SecretText.h"

namespace sentrel {

class PasswordAuthController;

class QVPasswordAuthDelegate {
public:
    virtual ~QVPasswordAuthDelegate() = default;

    // The user's answer. A null user name means Cancel; the password is then
    // empty and save false. The receiver takes the password: the dialog keeps no
    // reference to it.
    virtual void authCtrl(PasswordAuthController *controller, const QString &username,
                          platform::SecretText password, bool save) = 0;
};

} // namespace sentrel
