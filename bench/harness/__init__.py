"""The benchmark harness: the camera, the recorders under test, their accounting, the file
checks and the report. bench.py drives it."""
