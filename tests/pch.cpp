// Only carries the precompiled header that every test binary reuses.
