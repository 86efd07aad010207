// The runner's resource identifiers.
#define IDI_APP_ICON 101
