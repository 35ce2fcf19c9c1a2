// Host services not tied to the entry point live beside this file.
