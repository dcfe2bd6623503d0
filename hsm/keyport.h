/* keyport: the whole public API. See hsm_context.h for the conventions. */
#ifndef KEYPORT_H
#define KEYPORT_H

#include "hsm_context.h"
#include "hsm_keys.h"
#include "hsm_objects.h"
#include "hsm_generate.h"
#include "hsm_dns.h"
#include "hsm_pin.h"

#endif
