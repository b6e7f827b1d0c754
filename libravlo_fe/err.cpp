// Diagnostics of the front ends (placeholder).
