/*
 * Defines BaseController's constructor, which only hands the parent to QObject.
 */
#include "BaseController.h"

BaseController::BaseController(QObject *parent) : QObject(parent) {}
