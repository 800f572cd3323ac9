/*
 * Gives the controller base its empty virtual destructor, defined out of line.
 */
#include "manager/service/Controller.h"

Controller::~Controller() = default;
