// The quivermark desktop program.
#include "desktop/desktop_app.h"

int main() { qm::desktop::end_process(qm::desktop::run_desktop_app()); }
