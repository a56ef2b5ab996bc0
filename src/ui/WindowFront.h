// How the agent's dialogs stay where the user sees them: they have no minimise
// button (a question hidden in the task bar would stall the connection), and
// showing one raises it above other windows and asks for the focus.
#pragma once

class QWidget;

namespace sentrel::windowfront {

// Dialog window without a minimise button.
void keepOnScreen(QWidget *window);
// Shows the window, raises it and activates it; from a hidden or minimised state too.
void bringToFront(QWidget *window);

} // namespace sentrel::windowfront
