// Mock ChatGPT backend for the real Codex CLI.
