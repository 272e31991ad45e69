from .pgscps_solver import GraphPgscps
