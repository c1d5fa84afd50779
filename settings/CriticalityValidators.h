/*
 * Each class fixes the two bounds passed to its NumberValidator base: 0 to 4 for Vexil, 0 to 7 for
 * syslog, 0 to 10 for CEF and 1 to 10 for LEEF, so only LEEF refuses 0.
 */
#pragma once
// Bounded number validators for the criticality of each output format.

#include "settings/NumberValidator.h"

namespace Vexil {

class VexilCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    VexilCriticalityValidator() : NumberValidator(0, 4) {}
};

class SyslogCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    SyslogCriticalityValidator() : NumberValidator(0, 7) {}
};

class CEFCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    CEFCriticalityValidator() : NumberValidator(0, 10) {}
};

class LEEFCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    LEEFCriticalityValidator() : NumberValidator(1, 10) {}
};

}  // namespace Vexil
