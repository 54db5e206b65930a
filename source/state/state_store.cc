/*
 * Hands every caller the same function-local NullStateStore, built on first use.
 */
#include "state/state_store.h"


StateStore& nullStateStore() {
  static NullStateStore store;
  return store;
}
