// "Send Message": the mailing run of the main window.
#include "app/MainWindow.h"

namespace zarvo {

void TFMain::Promote1Click() {
    // The mailing run (progress dialog, SMTP session, marks and report) is not part of the program yet.
}

}  // namespace zarvo
