// Corvane desktop: the process entry. The program takes no command-line
// options; everything it needs comes from its configuration files and
// environment (see app/startup.h).
#include "app/startup.h"

int main() { corvane::app::desktop_main(); }
