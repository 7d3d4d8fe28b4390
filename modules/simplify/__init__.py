"""Mesh processing modules over NumPy arrays; `from dorvane.Simplify import Simplify` for decimation."""
