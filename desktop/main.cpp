// The quivermark desktop program.
#include "desktop/desktop_app.h"
#include "system/process_control.h"

// The window's threads, the server's and the render jobs' may still run when
// the window has closed; the process ends without destructors beneath them.
int main() {
    qm::ignore_broken_pipes();
    qm::end_process(qm::desktop::run_desktop_app());
}
