/*
 * Answers false to every call here; Run never calls the body.
 */
#include "support/failing_moves.h"

bool FailingMoves::Supported() { return false; }

bool FailingMoves::Run(const std::function<void()>&) { return false; }

bool FailingMoves::Refuse(const std::string&) { return false; }
