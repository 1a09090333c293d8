// Interim definitions of calls whose modules come later (none at present).
