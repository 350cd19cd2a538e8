/*
 * Hands the whole run to run_app and exits 0 if that returns.
 */
#include "app.h"

int main() { tormel::desktop::run_app(); }
