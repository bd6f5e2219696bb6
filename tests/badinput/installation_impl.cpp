// The whole-installation helper of the end-to-end tests, built into this
// program too: the corpus runs through the same installations.
#include "e2e/installation.cpp"
