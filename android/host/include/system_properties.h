#ifndef SYSTEM_PROPERTIES_H
#define SYSTEM_PROPERTIES_H

/* Read access to the platform's system properties. */

#ifdef __cplusplus
extern "C" {
#endif

/* Longest value including its terminator. */
#define SYSTEM_PROPERTY_VALUE_MAX 92

/* Copies the value of name (empty when unset) into value, which holds SYSTEM_PROPERTY_VALUE_MAX
 * bytes; returns the value's length. */
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif

#endif
